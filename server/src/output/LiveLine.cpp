/*
 * Builds the line field by field and picks the value's form from the first case that fits the row.
 */
#include "output/LiveLine.h"

#include "common/Calibration.h"
#include "wire/Escape.h"

namespace quorvel::server {

std::string LiveLine(const MessageRow& row, const DeviceNames& names) {
    std::string line = row.receivedAt;
    line += ' ';
    line += names.Empty() ? row.device : names.Shown(row.device, row.device);
    line += row.channel ? " ch" + std::to_string(*row.channel) : std::string(" ch-");
    line += ' ';
    line += row.kind;
    line += ' ';
    // Tested first, so a failed message shows its raw bytes, escaped, even when it has a value or
    // a label. A time message comes next and shows its instant, not its number.
    if (!row.valid) {
        line += "INVALID \"" + EscapeBytes(row.raw) + "\"";
    } else if (row.kind == "time" && row.instant) {
        line += *row.instant;
    } else if (row.label && row.value) {
        line += *row.label + " " + ReadingText(row);
    } else if (row.value) {
        line += std::to_string(*row.value);
    } else {
        line += "\"" + EscapeBytes(row.raw) + "\"";
    }
    line += '\n';
    return line;
}

}  // namespace quorvel::server
