// CRC built-ins: the catalogue values of the four functions, their argument
// checks (uncatchable aborts) and the per-environment table cache.
#include <gtest/gtest.h>

#include <string_view>

#include "script/crc.h"
#include "script/runtime.h"
#include "script_test_util.h"

namespace vantor::script {
namespace {

using common::Json;
using testing::Eval;

// The span borrows the characters without copying, so the viewed string must outlive it; the
// literals used here do. The length comes from the view, so no terminating zero enters a checksum.
std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The 16-bit polynomial is used exactly as passed: 0xA001 is 0x8005 with its bits reversed, and
// 0x8408 is 0x1021 reversed, yet each gives its own result. A change that normalised the bit order
// would break these rows.
TEST(Crc, CatalogueValues) {
  const std::string_view digits = "123456789";
  Crc16 c16;
  Crc32 c32;
  Crc64 c64;
  EXPECT_EQ(c16.Checksum(Bytes(digits), 0x1021), 0xFF60);
  EXPECT_EQ(c16.Checksum(Bytes(digits), 0x8005), 0x8380);
  EXPECT_EQ(c16.Checksum(Bytes(digits), 0xA001), 0x609F);
  EXPECT_EQ(c16.Checksum(Bytes(digits), 0x8408), 0x7B83);
  // Empty input yields the untouched starting register, 0xFFFF for the 16-bit sum. The 32-bit sum
  // below gives 0 instead, because its all-ones start is inverted at the end.
  EXPECT_EQ(c16.Checksum({}, 0x1021), 0xFFFF);
  EXPECT_EQ(c32.Checksum(Bytes(digits), 0xEDB88320u), 0xCBF43926u);
  EXPECT_EQ(c32.Checksum(Bytes(digits), 0x82F63B78u), 0xE3069283u);  // CRC-32C
  EXPECT_EQ(c32.Checksum({}, 0xEDB88320u), 0u);
  EXPECT_EQ(c64.Checksum(Bytes(digits), 0xC96C5795D7870F42ull), 0x995DC9BBDF1939FAull);
  EXPECT_EQ(c64.Checksum(Bytes(digits), 0xD800000000000000ull), 0xB90956C775A41001ull);
  EXPECT_EQ(CrcModbus::Checksum(Bytes(digits)), 0x4B37);
  const uint8_t frame[] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01};
  EXPECT_EQ(CrcModbus::Checksum(frame), 0x0A84);
  // Entry 1 is the byte 1 shifted right eight times, XORed with 0xA001 whenever a 1 bit drops out:
  // A001, F001, D801, CC01, C601, C301, C181, C0C1.
  EXPECT_EQ(CrcModbus::Table()[1], 0xC0C1);
}

class CrcScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = GetVm();
    // A fatal failure here returns before the value is touched, and gtest then skips the test
    // body, so no test runs with a null rt.
    ASSERT_TRUE(r.ok()) << r.error().Text();
    rt = std::move(r.value());
    Eval(*rt, "var digits = Buffer.from('123456789')");
  }
  std::unique_ptr<Runtime> rt;
};

// The 64-bit rows compare inside the script because a JavaScript number cannot hold every 64-bit
// integer. Both sides round to the same double, and === also proves that the result is a Number,
// not a BigInt. The subarray row checks that a view's offset is honoured.
TEST_F(CrcScriptTest, ScriptResults) {
  struct Case {
    const char* code;
    Json want;
  } cases[] = {
      {"crc.checksum16(digits, 0x1021)", 0xFF60},
      {"crc.checksum16(digits, 0x11021)", 0xFF60},  // only the low 16 bits count
      {"crc.checksum16(digits, 0x8005)", 0x8380},
      {"crc.checksum16(digits, 0xA001)", 0x609F},
      {"crc.checksum16(digits, 0x8408)", 0x7B83},
      {"crc.checksum16(Buffer.alloc(0), 0x1021)", 0xFFFF},
      {"crc.checksum32(digits, 0xEDB88320)", 0xCBF43926},
      {"crc.checksum32(digits, 1.9) === crc.checksum32(digits, 1)", true},
      {"crc.checksum64(digits, 0xC96C5795D7870F42n) === 0x995DC9BBDF1939FA", true},
      {"crc.checksum64(digits, 0xD800000000000000) === 0xB90956C775A41001", true},
      {"crc.checksumModbus(digits)", 0x4B37},
      {"crc.checksumModbus(Buffer.from([1, 3, 0, 0, 0, 1]))", 0x0A84},
      {"crc.checksumModbus(Buffer.from([0, 1, 3, 0, 0, 0, 1]).subarray(1))", 0x0A84},
      // A view that cannot be read counts as empty input.
      {"crc.checksum32({buffer: 1}, 0xEDB88320)", 0},
      {"crc.checksum16({buffer: new ArrayBuffer(2)}, 0x1021)", 0xFFFF},
  };
  for (const auto& c : cases) EXPECT_EQ(Eval(*rt, c.code), c.want) << c.code;
}

TEST_F(CrcScriptTest, BadArgumentsAbortUncatchably) {
  struct Case {
    const char* code;
    const char* want;
  } cases[] = {
      {"try { crc.checksum16([1, 2], 0x1021) } catch (e) { 'caught' }",
       "error: data 参数不是有效的 Buffer 对象, [1 2]"},
      {"try { crc.checksumModbus() } catch (e) { 'caught' } finally { 'finally' }",
       "error: data 参数不是有效的 Buffer 对象, <nil>"},
      {"try { crc.checksum32(digits, null) } catch (e) { 'caught' }", "error: 无效的二项式"},
      {"try { crc.checksum64(digits) } catch (e) { 'caught' }", "error: 无效的二项式"},
      {"try { crc.checksum16(digits, NaN) } catch (e) { 'caught' }", "error: 无效的二项式"},
      // Both checks fail: the polynomial's message wins.
      {"crc.checksum32('x', undefined)", "error: 无效的二项式"},
      // Code after the aborting call never runs, even in a catch block.
      {"var after = 0; try { crc.checksum16(1, 1) } catch (e) { after = 1 } after = 2",
       "error: data 参数不是有效的 Buffer 对象, 1"},
  };
  // The cases share one runtime on purpose: an abort must leave neither a pending termination nor
  // a lost global behind, so digits is still usable after each.
  for (const auto& c : cases) {
    EXPECT_EQ(Eval(*rt, c.code), c.want) << c.code;
    // The environment serves the next run normally.
    EXPECT_EQ(Eval(*rt, "crc.checksumModbus(digits)"), 0x4B37) << c.code;
  }
  // The last case set after to 0 before its abort; 1 would mean that the catch block ran, 2 that
  // the script carried on.
  EXPECT_EQ(Eval(*rt, "after"), 0);
}

TEST_F(CrcScriptTest, TablesBuiltOncePerPolynomialAndEnvironment) {
  CrcState* state = CrcStateOf(*rt);
  ASSERT_NE(state, nullptr);
  Eval(*rt,
       "crc.checksum16(digits, 0x1021); crc.checksum16(digits, 0x1021);"
       "crc.checksum16(digits, 0x11021); crc.checksum32(digits, 0xEDB88320)");
  // Three calls need one table, because 0x11021 is cut to 0x1021 before the lookup.
  EXPECT_EQ(state->crc16.tabs.builds(), 1);
  EXPECT_EQ(state->crc32.tabs.builds(), 1);
  EXPECT_EQ(state->crc64.tabs.builds(), 0);
  Eval(*rt, "crc.checksum16(digits, 0x8005)");
  EXPECT_EQ(state->crc16.tabs.builds(), 2);

  auto other = GetVm();
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(CrcStateOf(*other.value())->crc16.tabs.builds(), 0);
}

TEST(CrcTables, ConcurrentFirstUseBuildsOnce) {
  Crc32 c;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; i++) {
    threads.emplace_back([&] {
      for (int k = 0; k < 100; k++) {
        EXPECT_EQ(c.Checksum(Bytes("123456789"), 0xEDB88320u), 0xCBF43926u);
      }
    });
  }
  // Joining comes before the counter is read and before the threads are destroyed, since
  // destroying a joinable std::thread terminates the process.
  for (auto& t : threads) t.join();
  EXPECT_EQ(c.tabs.builds(), 1);
}

}  // namespace
}  // namespace vantor::script
