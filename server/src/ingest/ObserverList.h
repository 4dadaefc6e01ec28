// Several observers of one server, each told in turn.
#pragma once

#include <vector>

#include "ingest/Server.h"

namespace quorvel::server {

class ObserverList final : public ServerObserver {
  public:
    void Add(ServerObserver* observer) {
        if (observer) observers_.push_back(observer);
    }
    bool Empty() const { return observers_.empty(); }
    // The only one when there is one, else this list.
    ServerObserver* Single() { return observers_.size() == 1 ? observers_.front() : this; }

    void OnOpened(const MessageRow& greeting) override {
        for (ServerObserver* observer : observers_) observer->OnOpened(greeting);
    }
    void OnClosed(const std::string& peer, const std::string& device,
                  std::optional<int> channel) override {
        for (ServerObserver* observer : observers_) observer->OnClosed(peer, device, channel);
    }
    void OnStored(const std::vector<RowView>& rows) override {
        for (ServerObserver* observer : observers_) observer->OnStored(rows);
    }

  private:
    std::vector<ServerObserver*> observers_;
};

}  // namespace quorvel::server
