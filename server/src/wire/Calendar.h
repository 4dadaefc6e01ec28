// The proleptic Gregorian calendar, for the server's own time texts.
#pragma once

#include <cstdint>

namespace quorvel::server {

bool IsLeap(std::int64_t year);
int DaysInMonth(std::int64_t year, int month);  // month 1..12
// Days since 1970-01-01 of a date (month 1..12), and back.
std::int64_t DaysFromCivil(std::int64_t y, int m, int d);
void CivilFromDays(std::int64_t z, std::int64_t& y, int& m, int& d);

}  // namespace quorvel::server
