#include <cstddef>

#include <gtest/gtest.h>

#include "KelvaneDll.h"

extern "C" size_t KelvaneSettingsSizeFromC(void);

// C and C++ hosts must see the same record.
TEST(SettingsLayout, CAndCppAgree)
{
    EXPECT_EQ(KelvaneSettingsSizeFromC(), sizeof(FitSettings));
    EXPECT_EQ(sizeof(FitSettings), 280u);
}
