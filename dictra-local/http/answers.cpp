#include <nlohmann/json.hpp>

#include "http_message.h"

namespace dictra_local {

void set_error_answer(Response& res, int status, const std::string& code, const std::string& message) {
    res.status = status;
    res.outcome = code;
    res.content_type = "application/json";
    // ASCII only; bytes that are not UTF-8 (they can come from a client's
    // values) become U+FFFD instead of failing the answer.
    res.body = nlohmann::json({{"request_id", res.request_id}, {"error", {{"code", code}, {"message", message}}}})
                   .dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

}  // namespace dictra_local
