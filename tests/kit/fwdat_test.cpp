// The firmware data file, decoded field by field. The kit reads it once
// per plug-in, so this program holds only this test.
#include <cstring>
#include <filesystem>
#include <fstream>

#include "kit_box.h"

TEST(FirmwareData, ReadOnceAndDecodedFieldByField)
{
    tFWDATHeader *header = nullptr;
    tFWDATModel *models = nullptr;

    kittest::freshBox([](vorn::fw::BoxConfig &c) { c.firmwareDat = ""; });
    EXPECT_FALSE(LoadFirmwareDat(&header, &models, nullptr));   // the box has none

    std::string truncated = kittest::diskDir() + "-short.dat";
    {
        std::ifstream in(kittest::modelsDat(), std::ios::binary);
        std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::ofstream(truncated, std::ios::binary) << data.substr(0, data.size() - 10);
    }
    kittest::freshBox([&](vorn::fw::BoxConfig &c) { c.firmwareDat = truncated; });
    EXPECT_FALSE(LoadFirmwareDat(&header, &models, nullptr));   // a record is cut short
    std::filesystem::remove(truncated);

    kittest::freshBox();   // the test data: 22010 type 2, 11111 type 1
    ASSERT_TRUE(LoadFirmwareDat(&header, &models, nullptr));
    EXPECT_EQ(std::memcmp(header->magic, "VORNFWDT", 8), 0);
    EXPECT_EQ(header->version, 3u);
    ASSERT_EQ(header->modelCount, 2u);
    EXPECT_EQ(models[0].systemId, 22010);
    EXPECT_STREQ(models[0].modelName, "Vorn 2010 HD");
    EXPECT_EQ(models[0].remoteType, 2u);
    EXPECT_EQ(models[0].reserved1[0], 0x5A);
    EXPECT_EQ(models[1].systemId, 11111);
    EXPECT_EQ(models[1].remoteType, 1u);

    // Loaded once: a box without the file still sees the same records.
    kittest::freshBox([](vorn::fw::BoxConfig &c) { c.firmwareDat = ""; });
    tFWDATHeader *again = nullptr;
    tFWDATModel *againModels = nullptr;
    ASSERT_TRUE(LoadFirmwareDat(&again, &againModels, nullptr));
    EXPECT_EQ(again, header);
    EXPECT_EQ(againModels, models);
}
