/*
 * Keeps one shared point in engine time before which requests should pause, and reads the header
 * value that asks for such a pause. parse() accepts whole seconds or an HTTP date and yields a
 * span between 0 and limit, the same range wait() clamps to. wait() moves the point forward and
 * remaining() tells how much is left. The pause runs on QClock, while dates are compared with the
 * calendar clock.
 */
#include "cloud/QCooldown.h"

#include "cloud/QClock.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <ctime>

namespace {

// Strict decimal parse with an optional sign: "+5" gives 5, while "5 ", "5s" and a lone "-" give
// nothing.
std::optional<int64_t> wholeNumber(const QByteArray &v)
{
    if (v.isEmpty())
        return std::nullopt;
    const char *p = v.constData();
    const char *end = p + v.size();
    bool negative = false;
    // The sign is taken off by hand because from_chars does not accept a plus. The digits are then
    // parsed as a magnitude, so the negation at the end cannot overflow.
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }
    if (p == end)
        return std::nullopt;
    for (const char *q = p; q < end; ++q)
        if (*q < '0' || *q > '9')
            return std::nullopt;
    int64_t n = 0;
    const auto r = std::from_chars(p, end, n);
    if (r.ec != std::errc() || r.ptr != end)
        return std::nullopt; // beyond the 64-bit range
    return negative ? -n : n;
}

// Compares three letters, case included, so text must have at least three characters left.
int indexOf(const char *const *names, int count, const char *text)
{
    for (int i = 0; i < count; ++i)
        if (std::strncmp(names[i], text, 3) == 0)
            return i;
    return -1;
}

bool digits(const char *p, int n, int &out)
{
    out = 0;
    for (int i = 0; i < n; ++i) {
        if (p[i] < '0' || p[i] > '9')
            return false;
        out = out * 10 + (p[i] - '0');
    }
    return true;
}

// "Sun, 06 Nov 1994 08:49:37 GMT" (IMF-fixdate), read as UTC.
std::optional<std::time_t> httpDate(const QByteArray &v)
{
    static const char *const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // The exact length makes every fixed offset below valid, so the helpers need no bounds checks
    // of their own.
    if (v.size() != 29)
        return std::nullopt;
    const char *s = v.constData();
    // The weekday has to be a known name but is not compared with the date.
    if (indexOf(days, 7, s) < 0 || std::strncmp(s + 3, ", ", 2) != 0 || s[7] != ' ' || s[11] != ' '
        || s[16] != ' ' || s[19] != ':' || s[22] != ':' || s[25] != ' ')
        return std::nullopt;
    if (std::strncmp(s + 26, "GMT", 3) != 0 && std::strncmp(s + 26, "UTC", 3) != 0)
        return std::nullopt;
    std::tm tm{};
    int day, year, hour, minute, second;
    const int month = indexOf(months, 12, s + 8);
    if (month < 0 || !digits(s + 5, 2, day) || !digits(s + 12, 4, year) || !digits(s + 17, 2, hour)
        || !digits(s + 20, 2, minute) || !digits(s + 23, 2, second))
        return std::nullopt;
    if (day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        return std::nullopt;
    tm.tm_mday = day;
    tm.tm_mon = month;
    tm.tm_year = year - 1900;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    const std::time_t t = timegm(&tm);
    // timegm normalises 31 Feb into March: such a date is not a date.
    std::tm back{};
    gmtime_r(&t, &back);
    if (back.tm_mday != day || back.tm_mon != month)
        return std::nullopt;
    return t;
}

} // namespace

QCooldown &QCooldown::shared()
{
    static QCooldown gate;
    return gate;
}

double QCooldown::remaining() const
{
    const double now = QClock::now();
    std::lock_guard guard(lock_);
    return std::max(0.0, until_ - now);
}

void QCooldown::wait(double seconds)
{
    const double s = std::clamp(seconds, 0.0, limit);
    // Read before locking, so this lock is never held while QClock takes its own.
    const double now = QClock::now();
    std::lock_guard guard(lock_);
    // A pause can only grow: with 30 s set at 100 the end is 130, and a wait of 10 s at 105 leaves
    // it there.
    until_ = std::max(until_, now + s);
}

void QCooldown::resetForTesting()
{
    std::lock_guard guard(lock_);
    // Far below any clock value, so remaining() gives 0 and the next wait() takes full effect.
    until_ = -1e300;
}

std::optional<double> QCooldown::parse(const std::optional<QByteArray> &value)
{
    return parse(value, std::chrono::system_clock::now());
}

std::optional<double> QCooldown::parse(const std::optional<QByteArray> &value,
                                       std::chrono::system_clock::time_point now)
{
    if (!value)
        return std::nullopt;
    if (const auto n = wholeNumber(*value)) {
        // A negative count is refused, whereas "0" is a valid answer of no wait.
        if (*n < 0)
            return std::nullopt;
        return std::min(double(*n), limit);
    }
    // A value that starts like a number but failed above, such as "12abc" or one beyond 64 bits,
    // is refused before the date parser sees it.
    if (value->isEmpty() || (*value)[0] == '+' || (*value)[0] == '-'
        || std::isdigit(static_cast<unsigned char>((*value)[0])))
        return std::nullopt;
    const auto date = httpDate(*value);
    if (!date)
        return std::nullopt;
    // In doubles: a date in the far future must not overflow the clock's ticks.
    const double span = double(*date) - std::chrono::duration<double>(now.time_since_epoch()).count();
    // A date 90 s ahead gives 90, and one already past gives 0 rather than nothing.
    return std::clamp(span, 0.0, limit);
}
