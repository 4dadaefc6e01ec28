#include "FakeKernel.h"

#include <fcntl.h>
#include <linux/gpio.h>
#include <linux/spi/spidev.h>

#include <cerrno>
#include <cstring>

namespace testsupport {

std::vector<FakeLine> GpioLines(int count) {
    std::vector<FakeLine> lines;
    for (int i = 0; i < count; ++i) {
        lines.push_back(FakeLine{"GPIO" + std::to_string(i), 0, ""});
    }
    return lines;
}

std::vector<FakeLine> OtherLines(int count) {
    std::vector<FakeLine> lines;
    for (int i = 0; i < count; ++i) {
        lines.push_back(FakeLine{i % 2 == 0 ? "" : "EXT_LINE" + std::to_string(i), 0, ""});
    }
    return lines;
}

kernel::Calls FakeKernel::Calls() {
    kernel::Calls calls;
    calls.open = [this](const std::string& path, int flags) { return Open(path, flags); };
    calls.ioctl = [this](int fd, unsigned long request, void* argument) {
        return Ioctl(fd, request, argument);
    };
    calls.close = [this](int fd) { return Close(fd); };
    calls.list = [this](const std::string& directory) -> std::optional<std::vector<std::string>> {
        if (directory != "/dev") {
            unexpected.push_back("list " + directory);
            errno = ENOENT;
            return std::nullopt;
        }
        if (listError != 0) {
            errno = listError;
            return std::nullopt;
        }
        std::vector<std::string> names{".", ".."};
        names.insert(names.end(), otherDevices.begin(), otherDevices.end());
        for (const auto& chip : chips) {
            names.push_back(chip.first.substr(std::strlen("/dev/")));
        }
        return names;
    };
    return calls;
}

int FakeKernel::Fail(int error) {
    errno = error;
    return -1;
}

int FakeKernel::NewHandle(Handle handle) {
    int fd = nextFd_++;
    open[fd] = handle.device;
    handles_[fd] = std::move(handle);
    return fd;
}

int FakeKernel::Open(const std::string& path, int flags) {
    opened.push_back(path + (flags == (O_RDONLY | O_CLOEXEC) ? " O_RDONLY|O_CLOEXEC"
                             : flags == (O_RDWR | O_CLOEXEC) ? " O_RDWR|O_CLOEXEC"
                                                             : " flags " + std::to_string(flags)));
    auto chip = chips.find(path);
    if (chip != chips.end()) {
        if (chip->second.openError != 0) {
            return Fail(chip->second.openError);
        }
        return NewHandle(Handle{path, Handle::kChip, {}});
    }
    auto spi = spiDevices.find(path);
    if (spi != spiDevices.end()) {
        if (spi->second != 0) {
            return Fail(spi->second);
        }
        return NewHandle(Handle{path, Handle::kSpi, {}});
    }
    return Fail(ENOENT);
}

int FakeKernel::Close(int fd) {
    auto handle = handles_.find(fd);
    if (handle == handles_.end()) {
        unexpected.push_back("close of descriptor " + std::to_string(fd));
        return Fail(EBADF);
    }
    if (handle->second.kind == Handle::kLines) {
        for (std::uint32_t offset : handle->second.offsets) {
            held_.erase({handle->second.device, offset});
        }
    }
    handles_.erase(handle);
    open.erase(fd);
    return 0;
}

int FakeKernel::Ioctl(int fd, unsigned long request, void* argument) {
    auto handle = handles_.find(fd);
    if (handle == handles_.end()) {
        unexpected.push_back("ioctl on descriptor " + std::to_string(fd));
        return Fail(EBADF);
    }
    if (handle->second.kind == Handle::kSpi) {
        return SpiIoctl(handle->second, request, argument);
    }
    return ChipIoctl(handle->second, request, argument);
}

int FakeKernel::ChipIoctl(const Handle& handle, unsigned long request, void* argument) {
    FakeChip& chip = chips.at(handle.device);
    if (handle.kind == Handle::kLines) {
        if (request != GPIO_V2_LINE_GET_VALUES_IOCTL) {
            unexpected.push_back("line request ioctl " + std::to_string(request));
            return Fail(ENOTTY);
        }
        ++valueReads;
        if (chip.valuesError != 0) {
            return Fail(chip.valuesError);
        }
        auto* values = static_cast<gpio_v2_line_values*>(argument);
        std::uint64_t bits = 0;
        for (std::size_t i = 0; i < handle.offsets.size(); ++i) {
            if ((values->mask >> i & 1) != 0 && chip.lines[handle.offsets[i]].level != 0) {
                bits |= 1ULL << i;
            }
        }
        values->bits = bits;
        return 0;
    }
    switch (request) {
        case GPIO_GET_CHIPINFO_IOCTL: {
            auto* info = static_cast<gpiochip_info*>(argument);
            *info = gpiochip_info{};
            std::strncpy(info->name, handle.device.substr(5).c_str(), sizeof(info->name) - 1);
            info->lines = static_cast<std::uint32_t>(chip.lines.size());
            return 0;
        }
        case GPIO_V2_GET_LINEINFO_IOCTL: {
            auto* info = static_cast<gpio_v2_line_info*>(argument);
            std::uint32_t offset = info->offset;
            if (offset >= chip.lines.size()) {
                return Fail(EINVAL);
            }
            *info = gpio_v2_line_info{};
            info->offset = offset;
            const FakeLine& line = chip.lines[offset];
            std::strncpy(info->name, line.name.c_str(), sizeof(info->name) - 1);
            bool held = held_.count({handle.device, offset}) != 0;
            std::string consumer = held ? "quorvel" : line.consumer;
            std::strncpy(info->consumer, consumer.c_str(), sizeof(info->consumer) - 1);
            info->flags = GPIO_V2_LINE_FLAG_INPUT | (consumer.empty() ? 0 : GPIO_V2_LINE_FLAG_USED);
            return 0;
        }
        case GPIO_V2_GET_LINE_IOCTL: {
            auto* line = static_cast<gpio_v2_line_request*>(argument);
            LineRequest seen{
                handle.device,
                {},
                line->config.flags,
                std::string(line->consumer, strnlen(line->consumer, sizeof(line->consumer))),
                line->config.num_attrs};
            for (std::uint32_t i = 0; i < line->num_lines && i < GPIO_V2_LINES_MAX; ++i) {
                seen.offsets.push_back(line->offsets[i]);
            }
            lineRequests.push_back(seen);
            if (line->num_lines == 0 || line->num_lines > GPIO_V2_LINES_MAX) {
                return Fail(EINVAL);
            }
            for (std::uint32_t offset : seen.offsets) {
                if (offset >= chip.lines.size()) {
                    return Fail(EINVAL);
                }
                if (!chip.lines[offset].consumer.empty() || held_.count({handle.device, offset})) {
                    return Fail(EBUSY);
                }
            }
            if (chip.requestError != 0) {
                return Fail(chip.requestError);
            }
            for (std::uint32_t offset : seen.offsets) {
                held_.insert({handle.device, offset});
            }
            line->fd = NewHandle(Handle{handle.device, Handle::kLines, seen.offsets});
            return 0;
        }
        default:
            unexpected.push_back("chip ioctl " + std::to_string(request));
            return Fail(ENOTTY);
    }
}

int FakeKernel::SpiIoctl(const Handle& handle, unsigned long request, void* argument) {
    auto error = spiSettingErrors.find(request);
    if (error != spiSettingErrors.end()) {
        return Fail(error->second);
    }
    switch (request) {
        case SPI_IOC_WR_MODE:
            spiSettings.push_back("mode " + std::to_string(*static_cast<std::uint8_t*>(argument)));
            return 0;
        case SPI_IOC_WR_BITS_PER_WORD:
            spiSettings.push_back("bits " + std::to_string(*static_cast<std::uint8_t*>(argument)));
            return 0;
        case SPI_IOC_WR_MAX_SPEED_HZ:
            spiSettings.push_back("speed " +
                                  std::to_string(*static_cast<std::uint32_t*>(argument)));
            return 0;
        case SPI_IOC_MESSAGE(1): {
            const auto* message = static_cast<const spi_ioc_transfer*>(argument);
            Transfer transfer{handle.device,
                              message->tx_buf,
                              message->rx_buf,
                              message->len,
                              message->speed_hz,
                              message->bits_per_word,
                              {}};
            if (transferError != 0) {
                transfers.push_back(transfer);
                return Fail(transferError);
            }
            // Everything goes out before anything comes in, as with the
            // kernel's own buffer, so one buffer may serve both ways.
            const auto* tx =
                reinterpret_cast<const std::uint8_t*>(static_cast<std::uintptr_t>(message->tx_buf));
            transfer.sent.assign(tx, tx + message->len);
            auto* rx =
                reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(message->rx_buf));
            for (std::size_t i = 0; i < transfer.sent.size(); ++i) {
                rx[i] = peripheral(transfer.sent[i]);
            }
            transfers.push_back(transfer);
            return static_cast<int>(message->len);
        }
        default:
            unexpected.push_back("spi ioctl " + std::to_string(request));
            return Fail(ENOTTY);
    }
}

}  // namespace testsupport
