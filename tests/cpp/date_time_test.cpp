/*
 * Checks conversions between DateTime values, which hold unix seconds, nanoseconds and an offset
 * in seconds, and their written text. It also checks SHA-256 digests and the local clock under
 * different TZ settings. Table tests pair each value with its sidecar form, which writes Z for a
 * zero offset, and its RFC 3339 form, which writes +00:00, and require every text to parse back to
 * the same instant. A seeded random round trip covers years 1 to 9999 with whole-minute offsets.
 * The clock tests swap TZ through TzForTest, whose reload call now_local depends on.
 */
#include "util/date_time.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <cstdlib>
#include <optional>
#include <random>
#include <string>

#include "metadata/sha256.h"
#include "platform/clock.h"

namespace velmora {
namespace {

// 2026-06-16T07:30:00Z
constexpr std::int64_t kInstant = 1781595000;
// Offset in seconds east of UTC, written +02:00.
constexpr std::int32_t kPlusTwo = 2 * 3600;

// One value with its two expected written forms.
struct FormatCase {
  DateTime value;
  std::string sidecar;
  std::string rfc3339;
};

// Fractions are written in groups of three digits, keeping zeros inside a group: 250000 ns gives
// .000250, and 123456700 gives .123456700. Offsets round to whole minutes: 1172 s is 19 min 32 s
// and rounds to 20, -30 s rounds away from zero to -1, and 23:59:30 rounds to 24:00 and so is
// shown as UTC.
TEST(DateTimeTest, WrittenForms) {
  const FormatCase cases[] = {
      {{kInstant, 0, kPlusTwo}, "2026-06-16T09:30:00+02:00", "2026-06-16T09:30:00+02:00"},
      {{kInstant, 500'000'000, kPlusTwo}, "2026-06-16T09:30:00.500+02:00", "2026-06-16T09:30:00.500+02:00"},
      {{kInstant, 500'000'000, 0}, "2026-06-16T07:30:00.500Z", "2026-06-16T07:30:00.500+00:00"},
      {{kInstant, 250'000, 0}, "2026-06-16T07:30:00.000250Z", "2026-06-16T07:30:00.000250+00:00"},
      {{kInstant, 7, 0}, "2026-06-16T07:30:00.000000007Z", "2026-06-16T07:30:00.000000007+00:00"},
      {{kInstant, 123'456'000, 0}, "2026-06-16T07:30:00.123456Z", "2026-06-16T07:30:00.123456+00:00"},
      {{kInstant, 123'456'789, 0}, "2026-06-16T07:30:00.123456789Z", "2026-06-16T07:30:00.123456789+00:00"},
      {{kInstant, 123'456'700, 0}, "2026-06-16T07:30:00.123456700Z", "2026-06-16T07:30:00.123456700+00:00"},
      {{kInstant, 1'000'000, 0}, "2026-06-16T07:30:00.001Z", "2026-06-16T07:30:00.001+00:00"},
      {{kInstant, 0, -(5 * 3600 + 1800)}, "2026-06-16T02:00:00-05:30", "2026-06-16T02:00:00-05:30"},
      {{kInstant, 0, 14 * 3600}, "2026-06-16T21:30:00+14:00", "2026-06-16T21:30:00+14:00"},
      // The local date may differ from the UTC date.
      {{kInstant, 0, -12 * 3600}, "2026-06-15T19:30:00-12:00", "2026-06-15T19:30:00-12:00"},
      {{0, 0, 0}, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00+00:00"},
      {{-1, 999'000'000, 0}, "1969-12-31T23:59:59.999Z", "1969-12-31T23:59:59.999+00:00"},
      {{951782400, 0, 0}, "2000-02-29T00:00:00Z", "2000-02-29T00:00:00+00:00"},
      {{253402300799, 0, 0}, "9999-12-31T23:59:59Z", "9999-12-31T23:59:59+00:00"},
      {{-62135596800, 0, 0}, "0001-01-01T00:00:00Z", "0001-01-01T00:00:00+00:00"},
      // An offset with seconds shows the nearest whole minute, and the local time in that
      // same offset: the text still names the instant (07:30:00Z in each).
      {{kInstant, 0, 1172}, "2026-06-16T07:50:00+00:20", "2026-06-16T07:50:00+00:20"},
      {{kInstant, 0, 30}, "2026-06-16T07:31:00+00:01", "2026-06-16T07:31:00+00:01"},
      {{kInstant, 0, -30}, "2026-06-16T07:29:00-00:01", "2026-06-16T07:29:00-00:01"},
      {{kInstant, 0, -29}, "2026-06-16T07:30:00Z", "2026-06-16T07:30:00+00:00"},
      {{kInstant, 0, -20}, "2026-06-16T07:30:00Z", "2026-06-16T07:30:00+00:00"},
      // Offsets of 24 hours and more (which TZ values such as <-2459>24:59:59 give) cannot be
      // written in the layout, nor read back: shown as UTC.
      {{kInstant, 0, -(24 * 3600 + 59 * 60 + 59)}, "2026-06-16T07:30:00Z", "2026-06-16T07:30:00+00:00"},
      {{kInstant, 0, 25 * 3600}, "2026-06-16T07:30:00Z", "2026-06-16T07:30:00+00:00"},
      {{kInstant, 0, 23 * 3600 + 59 * 60 + 30}, "2026-06-16T07:30:00Z", "2026-06-16T07:30:00+00:00"},
      {{kInstant, 0, -(23 * 3600 + 59 * 60 + 29)}, "2026-06-15T07:31:00-23:59", "2026-06-15T07:31:00-23:59"},
      {{kInstant, 0, 23 * 3600 + 59 * 60}, "2026-06-17T07:29:00+23:59", "2026-06-17T07:29:00+23:59"},
      // A leap second: a full extra second of nanoseconds shows as second 60.
      {{1435708799, 1'500'000'000, 0}, "2015-06-30T23:59:60.500Z", "2015-06-30T23:59:60.500+00:00"},
  };
  // Only the instant is compared on read-back, because rounded or UTC-shown offsets differ from
  // the value's own offset.
  for (const auto& c : cases) {
    EXPECT_EQ(format_sidecar_date_time(c.value), c.sidecar);
    EXPECT_EQ(format_rfc3339(c.value), c.rfc3339);
    // Whatever offset it is shown in, the text reads back as the same instant.
    for (const std::string& text : {c.sidecar, c.rfc3339}) {
      const auto parsed = parse_rfc3339(text);
      ASSERT_TRUE(parsed.has_value()) << text;
      EXPECT_EQ(parsed->unix_seconds, c.value.unix_seconds) << text;
      EXPECT_EQ(parsed->nanos, c.value.nanos) << text;
    }
  }
}

// Lowercase t and z and a space separator are accepted. One fraction digit scales to 100000000 ns,
// and digits past the ninth are dropped: .0000000071 gives 7. Second 60 becomes the previous
// second plus 1500000000 ns.
TEST(DateTimeTest, ParsedTextsKeepTheirOffset) {
  struct Case {
    std::string text;
    DateTime expected;
  };
  const Case cases[] = {
      {"2026-06-16T09:30:00.500+02:00", {kInstant, 500'000'000, kPlusTwo}},
      {"2026-06-16T07:30:00.500Z", {kInstant, 500'000'000, 0}},
      {"2026-06-16T07:30:00+00:00", {kInstant, 0, 0}},
      {"2026-06-16T02:00:00-05:30", {kInstant, 0, -(5 * 3600 + 1800)}},
      {"2026-06-16t07:30:00z", {kInstant, 0, 0}},
      {"2026-06-16 07:30:00Z", {kInstant, 0, 0}},
      {"2026-06-16T07:30:00.1Z", {kInstant, 100'000'000, 0}},
      {"2026-06-16T07:30:00.0000000071Z", {kInstant, 7, 0}},
      {"2024-02-29T00:00:00Z", {1709164800, 0, 0}},
      {"1969-12-31T23:59:59.999Z", {-1, 999'000'000, 0}},
      {"2015-06-30T23:59:60.500Z", {1435708799, 1'500'000'000, 0}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_rfc3339(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(*parsed, c.expected) << c.text;
  }
}

// The layout must match exactly: four-digit year, two-digit fields, offsets below 24:00 with a
// colon, days checked per month and leap year, one fraction, and no surrounding text. Second 61 is
// refused while 60 is taken.
TEST(DateTimeTest, RefusesTextsThatAreNoDateTime) {
  const std::string cases[] = {
      "",
      "2026-06-16",
      "2026-06-16T07:30:00",        // no offset
      "2026-06-16T07:30Z",          // no seconds
      "2026-06-16T07:30:00.Z",      // empty fraction
      "2026-06-16T07:30:00+0200",   // offset without colon
      "2026-06-16T07:30:00+02",     // offset without minutes
      "2026-06-16T07:30:00+24:00",  // offset hour
      "2026-06-16T07:30:00+02:60",  // offset minute
      "2026-13-01T00:00:00Z",       // month
      "2026-00-01T00:00:00Z",       // month
      "2026-02-29T00:00:00Z",       // not a leap year
      "2026-04-31T00:00:00Z",       // day
      "2026-06-00T00:00:00Z",       // day
      "2026-06-16T24:00:00Z",       // hour
      "2026-06-16T07:60:00Z",       // minute
      "2026-06-16T07:30:61Z",       // second
      "2026-06-16X07:30:00Z",       // separator
      "26-06-16T07:30:00Z",         // short year
      "2026-6-16T07:30:00Z",        // short month
      "2026-06-16T07:30:00Z ",      // trailing text
      " 2026-06-16T07:30:00Z",      // leading text
      "2026-06-16T07:30:00ZZ",
      "+2026-06-16T07:30:00Z",
      "2026-06-16T07:30:00.5.5Z",
  };
  for (const auto& text : cases) EXPECT_FALSE(parse_rfc3339(text).has_value()) << text;
}

TEST(DateTimeTest, WrittenFormsReadBackUnchanged) {
  // The fixed seed makes every run draw the same values.
  std::mt19937_64 rng(42);
  for (int round = 0; round < 20000; ++round) {
    DateTime value;
    // rng() % 253402300800 minus 62135596800 spans -62135596800 to 253402300799, the first and
    // last seconds of the table's year 1 and year 9999 cases.
    value.unix_seconds = static_cast<std::int64_t>(rng() % 253402300800ULL) - 62135596800LL;  // years 1 to 9999
    switch (rng() % 4) {  // every fraction width, and none
      case 0:
        value.nanos = 0;
        break;
      case 1:
        value.nanos = static_cast<std::uint32_t>(rng() % 1000) * 1'000'000;
        break;
      case 2:
        value.nanos = static_cast<std::uint32_t>(rng() % 1'000'000) * 1'000;
        break;
      default:
        value.nanos = static_cast<std::uint32_t>(rng() % 1'000'000'000);
        break;
    }
    // rng() % 2879 minus 1439 gives -1439 to 1439 minutes, so offsets reach ±23:59 and can be
    // written exactly.
    value.offset_seconds = (static_cast<std::int32_t>(rng() % (2 * 24 * 60 - 1)) - (24 * 60 - 1)) * 60;
    // About one round in five forces offset 0, so the Z form is drawn often.
    if (rng() % 5 == 0) value.offset_seconds = 0;
    // Keep the local date inside the four-digit years.
    const std::int64_t local = value.unix_seconds + value.offset_seconds;
    // Skipped rounds still count toward the 20000.
    if (local < -62135596800LL || local >= 253402300800LL) continue;

    for (const std::string& text : {format_sidecar_date_time(value), format_rfc3339(value)}) {
      auto parsed = parse_rfc3339(text);
      ASSERT_TRUE(parsed.has_value()) << text;
      // Here the whole value, offset included, must survive, since whole-minute offsets under 24
      // hours need no rounding.
      ASSERT_EQ(*parsed, value) << text;
    }
  }
}

// to_civil applies the value's own offset, so +02:00 shows 09:30, while unix_seconds_from_civil
// takes UTC fields and maps 07:30 back to kInstant. The 1600 case checks dates long before 1970.
TEST(DateTimeTest, CivilFieldsInTheOwnOffset) {
  const CivilTime civil = to_civil({kInstant, 0, kPlusTwo});
  EXPECT_EQ(civil.year, 2026);
  EXPECT_EQ(civil.month, 6);
  EXPECT_EQ(civil.day, 16);
  EXPECT_EQ(civil.hour, 9);
  EXPECT_EQ(civil.minute, 30);
  EXPECT_EQ(civil.second, 0);
  EXPECT_EQ(unix_seconds_from_civil({2026, 6, 16, 7, 30, 0}), kInstant);
  EXPECT_EQ(unix_seconds_from_civil({1969, 12, 31, 23, 59, 59}), -1);
  EXPECT_EQ(unix_seconds_from_civil({1600, 3, 1, 0, 0, 0}), -11670912000LL);
}

TEST(Sha256Test, KnownDigests) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("hello"), "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
  // The explicit length makes the NUL part of the hashed input.
  EXPECT_EQ(sha256_hex(std::string("a\0b", 3)), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138");
  EXPECT_EQ(sha256_hex(std::string(1'000'000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// libcrypto's exit handler frees its library context while other threads may still hash
// (calls still running when the process exits): the digest must not depend on it.
TEST(Sha256DeathTest, DigestStillWorksAfterLibcryptoCleanup) {
  // The threadsafe style runs the child in a fresh execution of the test binary. The child returns
  // 0 only for the right digest, and _Exit skips exit handlers, so the code reports the digest's
  // correctness alone.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        OPENSSL_cleanup();
        const bool right = sha256_hex("hello") == "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";
        std::_Exit(right ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Sets TZ and loads its rules; puts both back on scope exit.
class TzForTest {
 public:
  // TZ is copied before it is overwritten, then the rules are reloaded so now_local sees the new
  // zone.
  explicit TzForTest(const char* tz) {
    if (const char* saved = std::getenv("TZ")) saved_ = saved;
    ::setenv("TZ", tz, 1);
    reload_time_zone_rules_if_changed();
  }
  ~TzForTest() {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    // Reloads after restoring TZ so later tests see the original zone.
    reload_time_zone_rules_if_changed();
  }

 private:
  // Empty when TZ was unset before the test.
  std::optional<std::string> saved_;
};

TEST(LocalClockTest, AnOffsetWithSecondsStillNamesTheInstant) {
  // POSIX TZ inverts the sign, so -0:00:30 is east. Thirty seconds rounds to +00:01, yet the text
  // must still parse to now's instant.
  TzForTest tz("<+0030>-0:00:30");  // thirty seconds east of UTC
  const DateTime now = now_local();
  EXPECT_EQ(now.offset_seconds, 30);
  for (const std::string& text : {format_sidecar_date_time(now), format_rfc3339(now)}) {
    const auto parsed = parse_rfc3339(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_EQ(parsed->unix_seconds, now.unix_seconds) << text;
    EXPECT_EQ(parsed->nanos, now.nanos) << text;
    EXPECT_TRUE(text.ends_with("+00:01")) << text;
  }
}

TEST(LocalClockTest, AnOffsetBeyondTheLayoutIsWrittenAsUtc) {
  TzForTest tz("<-2459>24:59:59");  // a valid POSIX value: 24:59:59 west of UTC
  const DateTime now = now_local();
  // The loaded offset keeps its seconds; only the written form falls back to UTC.
  EXPECT_EQ(now.offset_seconds, -(24 * 3600 + 59 * 60 + 59));
  const std::string text = format_sidecar_date_time(now);
  EXPECT_TRUE(text.ends_with("Z")) << text;
  const auto parsed = parse_rfc3339(text);
  ASSERT_TRUE(parsed.has_value()) << text;
  EXPECT_EQ(parsed->unix_seconds, now.unix_seconds) << text;
  EXPECT_EQ(parsed->offset_seconds, 0) << text;
}

TEST(LocalClockTest, ReadsTheRulesAsLoadedNotTheEnvironment) {
  // XYZ-3 is three hours east of UTC.
  TzForTest tz("XYZ-3");
  EXPECT_EQ(now_local().offset_seconds, 3 * 3600);
  ::setenv("TZ", "XYZ+4", 1);
  // Changing TZ alone leaves the offset as loaded until the reload below.
  EXPECT_EQ(now_local().offset_seconds, 3 * 3600);
  reload_time_zone_rules_if_changed();
  EXPECT_EQ(now_local().offset_seconds, -4 * 3600);
}

}  // namespace
}  // namespace velmora
