// The web view's own pages, scripts and style sheet, compiled into the server.
#pragma once

#include <cstddef>
#include <vector>

namespace quorvel::server::web {

struct Asset {
    const char* path;  // "/index.html"
    const unsigned char* data;
    std::size_t size;
};

const std::vector<Asset>& Assets();

}  // namespace quorvel::server::web
