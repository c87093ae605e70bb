#pragma once

// Whether restores to an iPhone run in system mode (the reduced option set),
// as the maker's web service answers on "/itunes_bk_options.php". An answer
// of 0 or more is kept for the rest of the run; a failed request, a reply that
// is not a JSON object or a negative value mean normal mode this time and a
// new request at the next call. Without a web-service host nothing is sent
// and normal mode is used. GUI thread only: the request blocks it, for at most
// a few seconds.
bool isItunesRestoreUsingSystemMode();
