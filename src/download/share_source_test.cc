#include <gtest/gtest.h>

#include <string>

#include "download/share.h"

namespace ml {
namespace {

TEST(SourceOrigin, AnAddressTypedWithoutItsSchemeIsAnAddress) {
  struct Case {
    const char* typed;
    const char* origin;  // nullptr: refused
  } cases[] = {
      {"192.168.1.20:8000", "http://192.168.1.20:8000"},
      {"192.168.1.20", "http://192.168.1.20"},
      {"192.168.1.20:8000/boi/", "http://192.168.1.20:8000/boi"},
      {"school-pc:8080", "http://school-pc:8080"},
      {"http://192.168.1.20:8000/", "http://192.168.1.20:8000"},
      {"1.2.3", nullptr},           // not four numbers: a relative folder
      {"1.2.3.4.5", nullptr},
      {"1234.1.1.1", nullptr},
      {"school-pc", nullptr},       // no port: a relative folder
      {"school-pc:", nullptr},
      {"school-pc:123456", nullptr},
      {":8000", nullptr},
      {"boi/192.168.1.20:8000", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    auto origin = source_origin(c.typed);
    if (c.origin) {
      ASSERT_TRUE(origin.ok()) << origin.error();
      EXPECT_EQ(*origin, c.origin);
    } else {
      EXPECT_FALSE(origin.ok());
    }
  }
}

}  // namespace
}  // namespace ml
