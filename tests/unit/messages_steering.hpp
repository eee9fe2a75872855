#pragma once

#include <optional>
#include <type_traits>

#include "client/messages/messages.hpp"

namespace rescheck {

// What a steering decode must give for a piece whose full decode is `full`:
// the preparation report whole, and every other record present exactly where
// the full decode has it, but empty.
inline ClientMsg steeringPart(const ClientMsg& full) {
  auto bare = [](const auto& record) {
    using Record = typename std::remove_cvref_t<decltype(record)>::value_type;
    return record ? std::optional<Record>(Record{}) : std::nullopt;
  };
  return ClientMsg{
      .ListRegion = bare(full.ListRegion),
      .ListSuite = bare(full.ListSuite),
      .List = bare(full.List),
      .Check = bare(full.Check),
      .Prepare = full.Prepare,
      .Progress = bare(full.Progress),
      .Complete = bare(full.Complete),
      .Rating = bare(full.Rating),
      .Network = bare(full.Network),
      .Whois = bare(full.Whois),
      .Lookup = bare(full.Lookup),
      .Dns = bare(full.Dns),
      .UserAgent = bare(full.UserAgent),
  };
}

}  // namespace rescheck
