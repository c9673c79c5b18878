// The one-call GET with a look at the final reply's head before its body:
// `on_head` returns HTTP_OK to take the body, or the failure to end with
// (setting `cause`). HTTP_GET is this without a look.
#pragma once

#include <functional>
#include <string>

#include "tesknet/http.h"

namespace TESK {

using HTTP_HEAD_CHECK = std::function<HTTP_ERROR(const HTTP_REPLY& head, std::string& cause)>;

HTTP_RESULT HTTP_GET_WITH(const std::string& url, const HTTP_BODY_SINK& sink,
                          const HTTP_OPTIONS& options, const HTTP_HEAD_CHECK& on_head);

}  // namespace TESK
