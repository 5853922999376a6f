/* The message catalogue: which side reads each type, the length each rule
   accepts, and the names of the result bytes. The expected lengths are the
   layouts' sizes written out by hand, not taken from the offsets. */
#include "wire/wire_internal.h"
#include "bytes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using testbytes::Put16;

enum { LIB = QLX_READ_BY_LIBRARY, SRV = QLX_READ_BY_SERVER };

/* One type and the payloads its rule accepts: a fixed size, or a fixed
   part with a u16 count at countAt, each counted item unit bytes long. */
struct TypeCase {
    uint8_t type;
    const char *name;
    uint8_t readBy;
    uint16_t fixed;
    int countAt; /* -1: no count */
    uint16_t unit;
};

const TypeCase kTypes[] = {
    {0, "Hello", SRV, 0, -1, 0},
    {1, "Hello_Ack", LIB, 32, -1, 0},
    {32, "GPSList", SRV, 48, -1, 0},
    {33, "GPSList_Ack", LIB, 32, 22, 24},
    {36, "APSList", SRV, 48, -1, 0},
    {37, "APSList_Ack", LIB, 64, 50, 24},
    {48, "Alive", SRV, 48, -1, 0},
    {49, "Aliv_Ack", LIB, 32, -1, 0},
    {51, "Aliv_Ack_Do", LIB, 32, 28, 1},
    {52, "APSUpdate", SRV, 64, -1, 0},
    {53, "APSUpdate_Ack", LIB, 32, -1, 0},
    {64, "Command", LIB | SRV, 64, 56, 1},
    {65, "Command_AckP", LIB, 64, -1, 0},
    {66, "Command_AckD", LIB | SRV, 64, -1, 0},
    {72, "Response", LIB | SRV, 64, 56, 1},
    {73, "Response_AckP", LIB, 64, -1, 0},
    {74, "Response_AckC", LIB | SRV, 64, -1, 0},
    {112, "LanSearch", LIB, 32, -1, 0},
    {113, "LanSearch_Ack", LIB, 32, -1, 0},
};

bool Holds(const QLX_MsgLayout *layout, const std::vector<uint8_t> &payload)
{
    return QLX_MsgLengthHolds(layout, payload.data(), (uint16_t)payload.size());
}

TEST(Catalogue, EveryTypeIsListedOnceWithItsNameAndReaders)
{
    for (const TypeCase &c : kTypes) {
        SCOPED_TRACE(c.name);
        const QLX_MsgLayout *layout = QLX_MsgLayoutOf(c.type);
        ASSERT_NE(layout, nullptr);
        EXPECT_EQ(layout->type, c.type);
        EXPECT_STREQ(layout->name, c.name);
        EXPECT_EQ(layout->readBy, c.readBy);
    }
    EXPECT_EQ(sizeof kQLX_Catalogue / sizeof kQLX_Catalogue[0], sizeof kTypes / sizeof kTypes[0]);
    for (int type : {2, 31, 34, 50, 54, 67, 75, 111, 114, 255}) {
        SCOPED_TRACE(type);
        EXPECT_EQ(QLX_MsgLayoutOf((uint8_t)type), nullptr);
    }
}

TEST(Catalogue, AFixedSizeTypeTakesExactlyItsSize)
{
    for (const TypeCase &c : kTypes) {
        if (c.countAt >= 0) continue;
        SCOPED_TRACE(c.name);
        const QLX_MsgLayout *layout = QLX_MsgLayoutOf(c.type);
        ASSERT_NE(layout, nullptr);
        EXPECT_TRUE(Holds(layout, std::vector<uint8_t>(c.fixed, 0xFF)));
        if (c.fixed > 0) {
            EXPECT_FALSE(Holds(layout, std::vector<uint8_t>(c.fixed - 1, 0)));
        }
        EXPECT_FALSE(Holds(layout, std::vector<uint8_t>(c.fixed + 1, 0)));
    }
}

TEST(Catalogue, ACountedTypeTakesItsFixedPartAndTheItemsItStates)
{
    for (const TypeCase &c : kTypes) {
        if (c.countAt < 0) continue;
        for (uint16_t count : {0, 1, 3}) {
            SCOPED_TRACE(std::string(c.name) + " with " + std::to_string(count));
            const QLX_MsgLayout *layout = QLX_MsgLayoutOf(c.type);
            ASSERT_NE(layout, nullptr);
            size_t size = c.fixed + (size_t)count * c.unit;
            std::vector<uint8_t> p(size, 0);
            Put16(&p[c.countAt], count);
            EXPECT_TRUE(Holds(layout, p));
            std::vector<uint8_t> longer = p;
            longer.push_back(0);
            EXPECT_FALSE(Holds(layout, longer));
            if (count > 0) {
                std::vector<uint8_t> shorter(p.begin(), p.end() - 1);
                EXPECT_FALSE(Holds(layout, shorter));
            }
            /* A count that states one item more than the payload holds. */
            Put16(&p[c.countAt], (uint16_t)(count + 1));
            EXPECT_FALSE(Holds(layout, p));
        }
    }
}

TEST(Catalogue, APayloadShorterThanTheFixedPartIsRefusedWhateverItsCountSays)
{
    /* Three bytes of a Command whose would-be length field is past the end:
       the rule must refuse without reading it. The bytes that follow in the
       buffer would state a length that makes 3 the right size. */
    std::vector<uint8_t> buf(64, 0);
    const QLX_MsgLayout *layout = QLX_MsgLayoutOf(64);
    ASSERT_NE(layout, nullptr);
    Put16(&buf[56], (uint16_t)(65536 - 61));
    EXPECT_FALSE(QLX_MsgLengthHolds(layout, buf.data(), 3));
}

TEST(Catalogue, ResultBytesAreNamed)
{
    struct {
        uint8_t type;
        uint8_t value;
        const char *name; /* null: the type carries no result byte */
    } rows[] = {
        {33, 0, "list follows"},    {33, 7, "refused"},    {37, 0, "list follows"}, {37, 1, "refused"},
        {53, 0, "accepted"},        {53, 0xFF, "refused"}, {53, 0xFE, "refused"},   {53, 0xFD, "refused"},
        {53, 0xFC, "accepted"},     {65, 0, "forwarded"},  {65, 0xFF, "refused"},   {73, 0, "forwarded"},
        {66, 0, "taken"},           {66, 3, "poll ok"},    {66, 253, "no peer"},    {66, 254, "foreign"},
        {66, 255, "not receiving"}, {74, 0, "taken"},      {74, 1, "other"},        {1, 0, nullptr},
        {64, 0, nullptr},           {112, 0, nullptr},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(std::to_string(row.type) + " result " + std::to_string(row.value));
        const QLX_MsgLayout *layout = QLX_MsgLayoutOf(row.type);
        ASSERT_NE(layout, nullptr);
        const char *name = QLX_MsgResultName(layout, row.value);
        if (row.name == nullptr) {
            EXPECT_EQ(name, nullptr);
        } else {
            ASSERT_NE(name, nullptr);
            EXPECT_STREQ(name, row.name);
        }
    }
}

TEST(Catalogue, TheResultByteStandsWhereTheLayoutPutsIt)
{
    struct {
        uint8_t type;
        int at;
    } rows[] = {{33, 24}, {37, 52}, {53, 24}, {65, 58}, {66, 58}, {73, 58}, {74, 58}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.type);
        const QLX_MsgLayout *layout = QLX_MsgLayoutOf(row.type);
        ASSERT_NE(layout, nullptr);
        EXPECT_EQ(layout->resultOffset, row.at);
    }
}

} // namespace
