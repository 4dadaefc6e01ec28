/*
 * Checks how ADDR=NAME texts become names of devices: what Add refuses and in which words, and how
 * names are then looked up and shown. One DeviceNames object serves the whole test, so later
 * checks rest on the names taken before them.
 */
#include "common/DeviceNames.h"

#include <gtest/gtest.h>

namespace quorvel::server {
namespace {

TEST(DeviceNames, TakesAddrEqualsNameAndSaysWhatIsWrong) {
    DeviceNames names;
    const std::pair<const char*, const char*> cases[] = {
        {"192.168.1.20=greenhouse", ""},
        {"::ffff:10.0.0.7=shed-2", ""},  // the device is 10.0.0.7, as the server writes it
        {"fd00::0001=Pi_3.lab", ""},     // and fd00::1
        {"greenhouse", "no '=': ADDR=NAME"},
        {"pi.local=greenhouse", "'pi.local' is not a numeric IP address"},
        {"192.168.1.21=", "the name is empty"},
        {"192.168.1.21=green house", "a name has letters, digits, '.', '_' and '-' only"},
        {"192.168.1.21=<b>", "a name has letters, digits, '.', '_' and '-' only"},
        {"192.168.1.20=barn", "192.168.1.20 already has the name greenhouse"},
    };
    for (const auto& [text, fault] : cases) EXPECT_EQ(names.Add(text), fault) << text;
    // 65 characters, one over the limit.
    EXPECT_EQ(names.Add("192.168.1.22=" + std::string(65, 'x')),
              "a name has at most 64 characters");
    EXPECT_EQ(names.Shown("192.168.1.20", "192.168.1.20"), "greenhouse (192.168.1.20)");
    EXPECT_EQ(names.Shown("192.168.1.20", "192.168.1.20:40000"), "greenhouse (192.168.1.20:40000)");
    EXPECT_EQ(names.Shown("10.0.0.7", "10.0.0.7"), "shed-2 (10.0.0.7)");
    EXPECT_EQ(names.NameOf("fd00::1"), "Pi_3.lab");
    // This address stood only in refused texts, so it has no name and is shown as it is.
    EXPECT_EQ(names.Shown("192.168.1.21", "192.168.1.21"), "192.168.1.21");
    EXPECT_EQ(names.NameOf("192.168.1.21"), "");
}

}  // namespace
}  // namespace quorvel::server
