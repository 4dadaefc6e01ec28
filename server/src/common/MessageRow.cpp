/*
 * Compares rows field by field, id included, so a stored row differs from its unnumbered original;
 * a new field must be added here too.
 */
#include "common/MessageRow.h"

namespace quorvel::server {

bool MessageRow::operator==(const MessageRow& o) const {
    return id == o.id && receivedAt == o.receivedAt && device == o.device && peer == o.peer &&
           channel == o.channel && kind == o.kind && label == o.label && value == o.value &&
           instant == o.instant && raw == o.raw && valid == o.valid && fault == o.fault &&
           scaled == o.scaled && unit == o.unit;
}

}  // namespace quorvel::server
