// The local time zone's IANA name. The calendar model will complete this with its zone type and
// the zone database; until then the search and list code only pass the name on.
#pragma once

#include <string>

namespace vorel::calendar::tz {

// The zone named by the TZ environment variable (a leading ":" dropped), else the zone that
// /etc/localtime links to, else "UTC". Never fails.
std::string here();

// The IANA name within a zoneinfo path ("/usr/share/zoneinfo/Europe/Paris" -> "Europe/Paris");
// empty when the path holds no zoneinfo folder.
std::string zone_of_path(const std::string& path);

}  // namespace vorel::calendar::tz
