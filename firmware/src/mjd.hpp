// Modified Julian Day conversions for TAP_GetTime and TAP_ExtractMjd: the
// integer civil-date rules, valid for every date a 16-bit MJD can hold
// (1858-11-17 to 2038-04-22). Weekday 1 is Monday, 7 Sunday.
#pragma once

#include <cstdint>

namespace vorn::fw {

inline uint16_t mjdFromDate(int year, int month, int day) {
    // Days since 1970-01-01 of a proleptic Gregorian date, then the MJD of that epoch.
    int y = year - (month <= 2 ? 1 : 0);
    int era = (y >= 0 ? y : y - 399) / 400;
    int yoe = y - era * 400;
    int doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    long days = static_cast<long>(era) * 146097 + doe - 719468;
    return static_cast<uint16_t>(days + 40587);
}

inline void mjdToDate(uint16_t mjd, int *year, int *month, int *day, int *weekDay) {
    long z = static_cast<long>(mjd) - 40587 + 719468;
    long era = (z >= 0 ? z : z - 146096) / 146097;
    long doe = z - era * 146097;
    long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    long mp = (5 * doy + 2) / 153;
    long d = doy - (153 * mp + 2) / 5 + 1;
    long m = mp < 10 ? mp + 3 : mp - 9;
    *year = static_cast<int>(yoe + era * 400 + (m <= 2 ? 1 : 0));
    *month = static_cast<int>(m);
    *day = static_cast<int>(d);
    *weekDay = static_cast<int>((mjd + 2) % 7) + 1;
}

}  // namespace vorn::fw
