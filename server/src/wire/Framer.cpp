#include "wire/Framer.h"

#include <utility>

namespace quorvel::server {

std::string StreamFramer::TakePending() {
    std::string rest = std::move(pending_);
    pending_.clear();
    return rest;
}

}  // namespace quorvel::server
