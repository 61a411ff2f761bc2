#pragma once

// How the server turns a request head that Beast has parsed into what a handler sees. Apart from
// the server, only the fuzz targets use it: they feed whole requests through it without a socket.

#include "http_server.h"

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

namespace velmor::http {

// Method and target as sent, the target split at its first '?' (nothing decoded), and every
// header field in the order sent. The client's address and key are left for the caller.
Request requestOfHead(const boost::beast::http::request_header<> &head);

// Whether the request, its head just read, has a body that runs until the client ends its side:
// a POST, PUT or PATCH with neither a length nor chunks.
bool bodyRunsToEnd(const boost::beast::http::request_parser<boost::beast::http::string_body> &parser);

} // namespace velmor::http
