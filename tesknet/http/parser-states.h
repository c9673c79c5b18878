// Where HTTP_REPLY_PARSER stands inside the grammar. The head's states come
// first and end at HEAD_LF (STEP counts their bytes against the head limit);
// the chunk size line's run from CHUNK_SIZE_FIRST to CHUNK_SIZE_LF.
#pragma once

#include <cstdint>

#include "tesknet/http.h"

namespace TESK {

enum class HTTP_REPLY_PARSER::AT : std::uint8_t {
    VERSION_TEXT,  // "HTTP/", digits_ counts the bytes matched
    MAJOR,
    DOT,
    MINOR,
    VERSION_BLANK,
    CODE,  // digits_ counts the digits
    CODE_END,
    REASON,
    STATUS_LF,
    FIELD_START,
    NAME,
    VALUE_LEAD,
    VALUE,
    FIELD_LF,
    HEAD_LF,
    BODY_LENGTH,
    BODY_TO_END,
    CHUNK_SIZE_FIRST,
    CHUNK_SIZE,
    CHUNK_SIZE_BLANK,
    EXT_NAME_START,
    EXT_NAME,
    EXT_AFTER_NAME,
    EXT_VALUE_START,
    EXT_TOKEN,
    EXT_QUOTED,
    EXT_QUOTED_ESCAPE,
    EXT_AFTER_VALUE,
    CHUNK_SIZE_LF,
    CHUNK_DATA,
    CHUNK_DATA_CR,
    CHUNK_DATA_LF,
};

}  // namespace TESK
