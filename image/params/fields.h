#pragma once

#include <cstddef>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "image/file_types.h"

namespace tintavo::image {

// One field of a parameter group, as the group lists it: the name a reader
// of the record sees and the member that holds the value. Each group gives
// `static constexpr auto Fields()` returning a tuple of these, once, beside
// its members, so that code walking the record (the command-line tool's
// JSON writer) needs no per-format switch; a new group is walked by listing
// its fields. A group also names the file types whose reader fills it
// (`FileTypes`).
template <class Owner, class Member>
struct TIOField {
  std::string_view Name;
  Member Owner::*Pointer;
};
template <class Owner, class Member>
TIOField(const char*, Member Owner::*) -> TIOField<Owner, Member>;

// A record that lists its fields: groups, the common block, and small
// records inside them (the limits, the failure reason, a date).
template <class T>
concept TIOListsFields = requires { T::Fields(); };

// Calls visit(name, value) for every listed field of `record`, in order.
template <class Record, class Visit>
void ForEachField(Record& record, Visit&& visit) {
  std::apply([&](const auto&... field) { (visit(field.Name, record.*(field.Pointer)), ...); },
             std::remove_const_t<Record>::Fields());
}

// True when `fileType` is one of the group's file types.
template <class Group>
constexpr bool GroupBelongsTo(int fileType) {
  for (int code : Group::FileTypes)
    if (code == fileType) return true;
  return false;
}

}  // namespace tintavo::image
