// http_fetch run with arguments: a download tool for one URL.
#pragma once

namespace HTTP_FETCH {

// Runs `http_fetch URL [-o FILE] [--timeout SECONDS]`, `--help` or
// `--version` and returns the exit status (see USAGE in url-mode.cpp).
int RUN_WITH_ARGUMENTS(int argc, char** argv);

}  // namespace HTTP_FETCH
