#pragma once
// The desktop window's media address. The web view's media engine plays neither the
// content scheme's answers nor a long file from an address that ignores byte ranges,
// so the window's media script points <audio> and <video> of content pages here: a
// listener on 127.0.0.1 that answers the content router's files and honours a byte
// range the way media players expect, reading each answer in pieces from the open
// file: one range as asked (several as the one range covering them all, so an answer
// is never larger than the file), 416 naming the size for a range the file cannot give.
// Its paths begin with a per-process token that only the window's own content pages
// are given; any other path is 404. Only GET and HEAD are answered; any other request
// is 404 with its body left unread.
#include <memory>
#include <string>

#include "core/result.h"
#include "serve/serve.h"

namespace ml {

struct MediaServer;

// Binds 127.0.0.1 on a free port, makes the token and answers on threads of its own,
// each path as the router answers `content_base` + that path. `router` must outlive
// stop_media_server. Error: why the listener could not be bound or the token not made.
Result<std::shared_ptr<MediaServer>> start_media_server(const RouterContext& router,
                                                        std::string content_base);

// "http://127.0.0.1:P/<token>": a content path appended to it is that file's media address.
const std::string& media_base(const MediaServer& server);

// Stops the listener and waits for its threads.
void stop_media_server(MediaServer& server);

}  // namespace ml
