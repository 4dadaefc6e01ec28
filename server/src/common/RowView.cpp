/*
 * Converts between rows that own their strings and rows that only view them. ToRow copies each
 * text, so its result outlives the viewed buffer; ViewOf copies nothing, so its result lasts only
 * while the row's strings stay unchanged. Numbers, flags and absent values pass through both ways.
 */
#include "common/RowView.h"

#include <string>

namespace quorvel::server {

namespace {

std::optional<std::string> Own(const std::optional<std::string_view>& text) {
    if (!text) return std::nullopt;
    return std::string(*text);
}

// text must be a string that outlives the result, such as a row's own member: the view points into
// it, and a temporary would leave it dangling.
std::optional<std::string_view> View(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return std::string_view(*text);
}

}  // namespace

MessageRow ToRow(const RowView& view) {
    MessageRow row;
    row.receivedAt = std::string(view.receivedAt);
    row.device = std::string(view.device);
    row.peer = std::string(view.peer);
    row.channel = view.channel;
    row.kind = std::string(view.kind);
    row.label = Own(view.label);
    row.value = view.value;
    row.instant = Own(view.instant);
    row.raw = std::string(view.raw);
    row.valid = view.valid;
    row.fault = Own(view.fault);
    row.scaled = view.scaled;
    row.unit = Own(view.unit);
    return row;
}

RowView ViewOf(const MessageRow& row) {
    RowView view;
    view.receivedAt = row.receivedAt;
    view.device = row.device;
    view.peer = row.peer;
    view.channel = row.channel;
    view.kind = row.kind;
    view.label = View(row.label);
    view.value = row.value;
    view.instant = View(row.instant);
    view.raw = row.raw;
    view.valid = row.valid;
    view.fault = View(row.fault);
    view.scaled = row.scaled;
    view.unit = View(row.unit);
    return view;
}

const RowView& ViewOf(const RowView& view) { return view; }

std::vector<MessageRow> ToRows(const std::vector<RowView>& views) {
    std::vector<MessageRow> rows;
    rows.reserve(views.size());
    for (const RowView& view : views) rows.push_back(ToRow(view));
    return rows;
}

}  // namespace quorvel::server
