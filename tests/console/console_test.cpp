// The console operations against the virtual device.
#include <gtest/gtest.h>

#include "console/console.hpp"
#include "console/virtual_device.hpp"

namespace darerod {
namespace {

TEST(Console, Smoke) {
    VirtualDevice device;
    attach_console(device);
    put_char('A');
    EXPECT_EQ(console().cells[0].ch, 'A');
}

}  // namespace
}  // namespace darerod
