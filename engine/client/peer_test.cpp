/*
 * Tests the JSON round trip of PeerInfo, the overlay of traffic counters and the time format. JSON
 * is compared as text, which also fixes the key order. Expected times are built from base::ToLocal
 * for the same instant, because the result depends on the zone of the machine running the tests.
 */
#include "engine/client/peer.h"

#include <gtest/gtest.h>

#include "base/localtime.h"

namespace kestrune::client {
namespace {

TEST(PeerInfo, JSONOmitsEmptyOptionalKeys) {
  struct Case {
    PeerInfo p;
    std::string want;
  };
  // The first row leaves the optional keys empty and the second fills every member.
  // 18446744073709551615 is the largest uint64_t, so a detour through a signed or floating type
  // would show.
  const Case kCases[] = {
      {{.ID = "p1", .Address = "192.0.2.7:4500", .State = "established"},
       R"({"id":"p1","address":"192.0.2.7:4500","state":"established","rx_bytes":0,"tx_bytes":0,)"
       R"("rx_packets":0,"tx_packets":0})"},
      {{.ID = "p2", .Name = "laptop", .Address = "a", .State = "s", .LastHandshake = "2025-01-02T03:04:05Z",
        .RxBytes = 18446744073709551615u, .TxBytes = 2, .RxPackets = 3, .TxPackets = 4, .LastSeen = "x"},
       R"({"id":"p2","name":"laptop","address":"a","state":"s","last_handshake":"2025-01-02T03:04:05Z",)"
       R"("rx_bytes":18446744073709551615,"tx_bytes":2,"rx_packets":3,"tx_packets":4,"last_seen":"x"})"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(c.p.ToJSON().dump(), c.want);
    auto back = PeerInfo::FromJSON(c.p.ToJSON());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.p);
  }
  // Missing keys are allowed, so these two fail only for the wrong type of id and the negative
  // counter.
  EXPECT_FALSE(PeerInfo::FromJSON(nlohmann::ordered_json::parse(R"({"id":1})")).has_value());
  EXPECT_FALSE(PeerInfo::FromJSON(nlohmann::ordered_json::parse(R"({"rx_bytes":-1})")).has_value());
}

TEST(PeerInfo, WithTraffic) {
  // RxBytes starts at 9 to show that counters are replaced, not added: 100 is expected below, not
  // 109.
  const PeerInfo base{.ID = "p", .Address = "a", .State = "s", .RxBytes = 9};
  dataplane::TunnelStats st{.RxPackets = 1, .RxBytes = 100, .TxPackets = 2, .TxBytes = 200};

  EXPECT_EQ(base.WithTraffic(st, false), base);
  EXPECT_EQ(base.WithTraffic(std::nullopt), base);

  PeerInfo never = base.WithTraffic(st, true);
  EXPECT_EQ(never.ToJSON().dump(),
            R"({"id":"p","address":"a","state":"s","rx_bytes":100,"tx_bytes":200,"rx_packets":1,"tx_packets":2})");
  EXPECT_EQ(base.RxBytes, 9u);  // a copy, the original stays

  // The extra 250 milliseconds must not appear, as the format stops at whole seconds.
  st.LastSeen = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)) + std::chrono::milliseconds(250);
  PeerInfo seen = base.WithTraffic(std::optional(st));
  base::LocalTime lt = base::ToLocal(st.LastSeen);
  std::string zone = "Z";
  if (lt.offsetSeconds != 0) {
    int off = lt.offsetSeconds < 0 ? -lt.offsetSeconds : lt.offsetSeconds;
    zone = fmt::format("{}{:02d}:{:02d}", lt.offsetSeconds < 0 ? '-' : '+', off / 3600, off % 3600 / 60);
  }
  EXPECT_EQ(seen.LastSeen, fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}{}", lt.year, lt.month, lt.day,
                                       lt.hour, lt.minute, lt.second, zone));
  // back() is the last value of the ordered object, so this also checks that last_seen comes last.
  EXPECT_EQ(seen.ToJSON().back(), seen.LastSeen);
}

TEST(FormatRFC3339, UTCAndOffsets) {
  // The breakdown comes from the machine's zone; check the shape in any zone.
  std::string s = FormatRFC3339(std::chrono::system_clock::time_point(std::chrono::seconds(0)));
  // Date and time take 19 characters, so "Z" makes 20. A numeric offset makes 25 and puts its
  // colon at index 22.
  ASSERT_GE(s.size(), 20u);
  EXPECT_EQ(s[4], '-');
  EXPECT_EQ(s[10], 'T');
  EXPECT_TRUE(s.back() == 'Z' || (s.size() == 25 && s[22] == ':')) << s;
}

}  // namespace
}  // namespace kestrune::client
