// A stored message as views into bytes that someone else keeps: the rows of a batch read from a
// reader process point into the batch's one buffer, so that storing them makes no object per row.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/MessageRow.h"

namespace quorvel::server {

// MessageRow's fields (without id), each text a view; valid while the bytes it views are kept.
struct RowView {
    std::string_view receivedAt;
    std::string_view device;
    std::string_view peer;
    std::optional<int> channel;
    std::string_view kind;
    std::optional<std::string_view> label;
    std::optional<std::int64_t> value;
    std::optional<std::string_view> instant;
    std::string_view raw;
    bool valid = false;
    std::optional<std::string_view> fault;
    std::optional<double> scaled;
    std::optional<std::string_view> unit;
};

// The row that view shows, with strings of its own.
MessageRow ToRow(const RowView& view);
std::vector<MessageRow> ToRows(const std::vector<RowView>& views);
// The views of a row's strings, valid while the row is; a view as it is.
RowView ViewOf(const MessageRow& row);
const RowView& ViewOf(const RowView& view);

}  // namespace quorvel::server
