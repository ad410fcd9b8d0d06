// Stamp times and the stamp helper run: after a file's data or attributes match an object, the
// entry-creation helper records the object's ETag and stamp time on the file. The stamp-time text
// is what every object time goes through before it is written or compared.
//
// No state between calls; safe from many requests at once (each stamp runs its own helper).
#pragma once

#include <string>

#include "src/errors/error.h"
#include "src/request/config.h"
#include "src/util/timefmt.h"

namespace bf {

// Shifts the instant forward by the local zone's offset east of UTC at that instant.
void toLocalTime(SysTime& t);
// The stamp time of an object time: toLocalTime, then RFC 3339 in UTC at whole seconds ("Z").
std::string stampTimeText(SysTime objectTime);
// The inverse of toLocalTime: the true instant of a time read from a stamp (the local wall-clock
// time labelled as UTC, as -m carries it). Where a wall-clock time occurs twice or never (zone
// changes), one of the nearby instants.
SysTime stampTimeToInstant(SysTime stampTime);

// Runs the helper's stamp form for `path` (c.filePath when empty: a temporary file stands in for
// the cached file it becomes); -L is always computed from c.filePath and objectName (the object
// stamped; c.objectName when empty). Returns the run error, or none.
Err nodeforgeSetETagAndFileTime(const config& c, const std::string& etag,
                                const std::string& timeText, const std::string& path = {},
                                const std::string& objectName = {});

}  // namespace bf
