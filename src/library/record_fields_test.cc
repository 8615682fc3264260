#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "library/record_fields.h"

namespace probe {

// One record per table below; each table but the first breaks one rule.
template <int N>
struct Probe {
  std::string a, b;
  std::vector<ml::FileEntry> list;
  double ratio = 0;
};

}  // namespace probe

namespace ml::record {

using probe::Probe;

template <>
struct Fields<Probe<0>> {
  static constexpr Form form = Form::object;
  static constexpr std::tuple list{Field{"a", &Probe<0>::a, required, shown},
                                   Field{"list", &Probe<0>::list, optional, hidden}};
};
template <>
struct Fields<Probe<1>> {  // a key listed twice
  static constexpr Form form = Form::object;
  static constexpr std::tuple list{Field{"a", &Probe<1>::a, required, shown},
                                   Field{"a", &Probe<1>::b, required, shown}};
};
template <>
struct Fields<Probe<2>> {  // a member of another record
  static constexpr Form form = Form::object;
  static constexpr std::tuple list{Field{"a", &Probe<0>::a, required, shown}};
};
template <>
struct Fields<Probe<3>> {  // a list shown to the page as if it were a leaf
  static constexpr Form form = Form::object;
  static constexpr std::tuple list{Field{"list", &Probe<3>::list, required, shown}};
};
template <>
struct Fields<Probe<4>> {  // a type the reader cannot fill
  static constexpr Form form = Form::array;
  static constexpr std::tuple list{Field{"ratio", &Probe<4>::ratio, required, hidden}};
};

}  // namespace ml::record

TEST(RecordFields, aTableThatBreaksARuleIsRefusedWhereItIsWritten) {
  using probe::Probe;
  using ml::record::well_formed;
  static_assert(well_formed<Probe<0>>());
  static_assert(!well_formed<Probe<1>>());
  static_assert(!well_formed<Probe<2>>());
  static_assert(!well_formed<Probe<3>>());
  static_assert(!well_formed<Probe<4>>());
  static_assert(ml::record::required_bits<Probe<0>>() == 0b01);
  static_assert(ml::record::required_bits<ml::LocalChapter>() == 0b1101111);  // all but `updated`
}
