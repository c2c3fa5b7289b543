/*
 * Tests the address-rule code through its public functions: ParseAddress directly, AddrList
 * through AddRule and AddAddress, and the configuration module through the registry and its
 * descriptor. Table-driven cases trace each input to its return code and stored octets or words.
 * Every failing case also checks that nothing was written or added. The module tests depend on the
 * registration that runs while the program loads, before any test starts.
 */
#include "support/addr_list.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

// Naming the anchor with C linkage makes the test link against the same unmangled symbol that the
// library's link line names.
extern "C" int pw_addr_module_anchor;

namespace pw {
namespace {

// Builds the expected word the way AddrList packs it, with the first octet in the lowest byte;
// e.g. Octets(10, 0, 0, 7) is 0x0700000A.
constexpr uint32_t Octets(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return a | (b << 8) | (c << 16) | (d << 24);
}

TEST(ParseAddress, ExactlyFourOctets) {
  struct Case {
    const char* text;
    int result;
    uint8_t octets[4];
  };
  const Case cases[] = {
      {"192.168.0.1", 0, {192, 168, 0, 1}},
      {"300.1.2.256", 0, {44, 1, 2, 0}},  // truncated to the low 8 bits
      {" 10.0.0.7 ", 0, {10, 0, 0, 7}},
      {"10.0.0", -1, {}},
      {"255.255.255.255.0", -1, {}},
      {"1.2.3.4.5.6", -1, {}},
      {"", -1, {}},
      {"abc", -1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Prefilled with 9s so that a failing parse which wrote any byte shows up.
    uint8_t out[4] = {9, 9, 9, 9};
    EXPECT_EQ(ParseAddress(c.text, out), c.result);
    if (c.result == 0) {
      EXPECT_EQ(0, std::memcmp(out, c.octets, 4));
    } else {
      for (uint8_t b : out) EXPECT_EQ(b, 9);  // untouched on failure
    }
  }
}

TEST(AddrList, RulesFromValues) {
  struct Case {
    const char* value;
    int result;
    uint32_t address, mask;
  };
  const Case cases[] = {
      {"192.168.0.0/255.255.0.0", 0, Octets(192, 168, 0, 0), Octets(255, 255, 0, 0)},
      {"10.0.0.7", 0, Octets(10, 0, 0, 7), Octets(255, 255, 255, 255)},
      {"192.168.7.9/255.255.255.0", 0, Octets(192, 168, 7, 9), Octets(255, 255, 255, 0)},
      {"300.1.1.1/255.0.0.0", 0, Octets(44, 1, 1, 1), Octets(255, 0, 0, 0)},
      {" 10.1.2.3 / 255.255.0.0 ", 0, Octets(10, 1, 2, 3), Octets(255, 255, 0, 0)},
      {"10.0.0/255.0.0.0", -1, 0, 0},             // three octets
      {"10.0.0.1/255.255.255.255.0", -1, 0, 0},   // a mask with five
      {"10.0.0.1/255.0.0", -1, 0, 0},
      {"/255.0.0.0", -1, 0, 0},
      {"10.0.0.1/255.0.0.0/8", -1, 0, 0},         // not address/mask
      {"", -1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    AddrList list;
    EXPECT_EQ(list.AddRule(c.value), c.result);
    if (c.result != 0) {
      EXPECT_EQ(list.Count(), 0u);
      continue;
    }
    // ASSERT rather than EXPECT, so At(0) is never read from an empty list.
    ASSERT_EQ(list.Count(), 1u);
    EXPECT_EQ(list.At(0).address, c.address);
    EXPECT_EQ(list.At(0).mask, c.mask);
    EXPECT_EQ(list.At(0).masked, c.address & c.mask);
  }
}

TEST(AddrList, RulesAccumulateInOrder) {
  AddrList list;
  ASSERT_EQ(list.AddAddress("10.0.0.1", "255.0.0.0"), 0);
  // A refused value adds nothing and does not stop later rules, so the next good rule takes index
  // 1.
  ASSERT_EQ(list.AddRule("bad"), -1);
  ASSERT_EQ(list.AddRule("172.16.5.4/255.240.0.0"), 0);
  ASSERT_EQ(list.Count(), 2u);
  EXPECT_EQ(list.At(0).masked, Octets(10, 0, 0, 0));
  EXPECT_EQ(list.At(1).masked, Octets(172, 16, 0, 0));
  list.Clear();
  EXPECT_EQ(list.Count(), 0u);
}

TEST(AddrList, OverlongValueIsRefusedWithoutOverflow) {
  AddrList list;
  // Even cut to 255 characters, the address part is one run of digits with no dots, so it is a
  // single field and is refused.
  std::string value(1000, '1');
  value += "/255.255.255.255";
  EXPECT_EQ(list.AddRule(value.c_str()), -1);
  EXPECT_EQ(list.Count(), 0u);
}

// The module was put in the registry while the program loaded.
TEST(AddrModule, IsRegisteredAtLoadTime) {
  // Walks the whole list and checks that every node carries a descriptor.
  const ConfigModuleDescriptor* found = nullptr;
  for (const ConfigModuleNode* n = ConfigModuleList(); n; n = n->next) {
    ASSERT_NE(n->descriptor, nullptr);
    if (std::strcmp(n->descriptor->name, "CMN_ADDR_ALLOWDENY_INIT") == 0) found = n->descriptor;
  }
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found, &AddrModuleDescriptor());
  EXPECT_EQ(FindConfigModule("CMN_ADDR_ALLOWDENY_INIT"), found);
  EXPECT_EQ(FindConfigModule("NO_SUCH_MODULE"), nullptr);

  ASSERT_EQ(found->keyCount, 1u);
  EXPECT_STREQ(found->keys[0].name, "ADDR");
  EXPECT_EQ(found->keys[0].type, 17);
}

TEST(AddrModule, KeyHandlerFillsTheInstancesList) {
  const ConfigModuleDescriptor& d = AddrModuleDescriptor();
  // The factory refuses a null list.
  EXPECT_EQ(d.create(nullptr), nullptr);

  AddrList list;
  // The instance refers to list without owning it; list is declared first, so it is destroyed
  // after the instance.
  std::unique_ptr<ConfigModule> instance(d.create(&list));
  ASSERT_NE(instance, nullptr);
  const ConfigKey& key = d.keys[0];
  // The handler casts the instance to AddrListModule and forwards the value to AddRule. The
  // refused "10.0.0" adds nothing, so the lone address lands at index 1 with the full mask.
  EXPECT_EQ(key.handler(instance.get(), "192.168.0.0/255.255.0.0"), 0);
  EXPECT_EQ(key.handler(instance.get(), "10.0.0"), -1);
  EXPECT_EQ(key.handler(instance.get(), "10.0.0.7"), 0);
  ASSERT_EQ(list.Count(), 2u);
  EXPECT_EQ(list.At(0).mask, Octets(255, 255, 0, 0));
  EXPECT_EQ(list.At(1).address, Octets(10, 0, 0, 7));
  EXPECT_EQ(list.At(1).mask, 0xFFFFFFFFu);
}

// The shared library's link line names the anchor, so it must be an unmangled global.
TEST(AddrModule, AnchorHasCLinkage) { EXPECT_EQ(pw_addr_module_anchor, 0); }

}  // namespace
}  // namespace pw

