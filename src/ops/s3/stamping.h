// Stamping of cached files: after a file's data or attributes match an object, the entry-creation
// helper records the object's ETag and stamp time on the file. Also the stamp-time text that
// every object time goes through before it is written or compared.
//
// No state between calls; safe from many requests at once (each stamp runs its own helper).
#pragma once

#include <string>

#include "src/errors/error.h"
#include "src/frontend/config.h"
#include "src/frontend/request_connection.h"
#include "src/util/timefmt.h"

namespace bf {

// Shifts the instant forward by the local zone's offset east of UTC at that instant.
void toLocalTime(SysTime& t);
// The stamp time of an object time: toLocalTime, then RFC 3339 in UTC at whole seconds ("Z").
std::string stampTimeText(SysTime objectTime);

// Runs the helper's stamp form for c.filePath; returns the run error, or none.
Err nodeforgeSetETagAndFileTime(const config& c, const std::string& etag,
                                const std::string& timeText);

// S3: when -setetag is set, heads the object and stamps its ETag and time on the cached file.
Err setETagAndFileTime(const config& c, RequestConnection& conn);

}  // namespace bf
