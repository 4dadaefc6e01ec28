// The cost of the per-device series of /metrics: a device board fed the rows of N devices (two
// calibrated readings, a count and a time each), then its Prometheus text formed R times.
// Prints the series, the bytes and the time of one scrape's text.
//
// Usage: quorvel-server-metrics-bench [DEVICES] [ROUNDS]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "common/Log.h"
#include "web/DeviceBoard.h"

int main(int argc, char** argv) {
    using namespace quorvel::server;
    const int devices = argc > 1 ? std::atoi(argv[1]) : 10000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 20;
    DeviceNames names;
    web::DeviceBoard board(names);
    const std::string now = NowUtcText();
    std::vector<MessageRow> rows;
    for (int d = 0; d < devices; ++d) {
        const std::string device = "10." + std::to_string(d / 65536) + "." +
                                   std::to_string(d / 256 % 256) + "." + std::to_string(d % 256);
        for (const char* label : {"Potentiometer", "Thermometer"}) {
            MessageRow row;
            row.receivedAt = now;
            row.device = device;
            row.channel = 2;
            row.kind = "reading";
            row.label = label;
            row.value = 223 + d % 100;
            row.valid = true;
            row.scaled = 21.935563 + d % 10;
            row.unit = "°C";
            rows.push_back(row);
        }
        MessageRow count;
        count.receivedAt = now;
        count.device = device;
        count.channel = 0;
        count.kind = "count";
        count.value = d;
        count.valid = true;
        rows.push_back(count);
        MessageRow time = count;
        time.channel = 1;
        time.kind = "time";
        time.value = std::time(nullptr);
        rows.push_back(time);
    }
    std::vector<RowView> views;
    for (const MessageRow& row : rows) views.push_back(ViewOf(row));
    board.Stored(views, web::DeviceBoard::Clock::now());
    std::string text;
    const auto start = std::chrono::steady_clock::now();
    for (int r = 0; r < rounds; ++r) text = board.Prometheus();
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count() /
        rounds;
    std::size_t series = 0;
    for (std::size_t at = 0; (at = text.find('\n', at)) != std::string::npos; ++at) {
        if (at + 1 < text.size() && text[at + 1] != '#') ++series;
    }
    std::printf("%d devices: %zu series, %zu bytes, %.1f ms to form (mean of %d)\n", devices,
                series, text.size(), ms, rounds);
    // What a scrape costs the event loop: the longest wait of one committed row's update while
    // scrapes run back to back beside it.
    std::atomic<bool> done{false};
    std::thread scraper([&] {
        while (!done) board.Prometheus();
    });
    const std::vector<RowView> one(views.begin(), views.begin() + 1);
    double longest = 0;
    for (int i = 0; i < 2000; ++i) {
        const auto before = std::chrono::steady_clock::now();
        board.Stored(one, web::DeviceBoard::Clock::now());
        longest = std::max(longest, std::chrono::duration<double, std::milli>(
                                        std::chrono::steady_clock::now() - before)
                                        .count());
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    done = true;
    scraper.join();
    std::printf("longest wait of a committed batch beside back-to-back scrapes: %.2f ms\n",
                longest);
    return 0;
}
