// Whole reply frames (s2s_frame.h): the one place a message becomes a frame,
// for the frames built once and sent as they are and for any other reply.
//
// A lookup's answer depends only on the record it finds (the name asked for
// is the record's key), and a report's answer on nothing at all, so these
// frames are built ahead of the request and reused byte for byte. They are
// exactly what SendMsgToServer puts on the wire for the same message: both
// come from FrameMessage.
//
// Free functions; the constant frames are built on first use and then only
// read. Loop thread (like everything that sends).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "server_info.h"

namespace google {
namespace protobuf {
class Message;
}
}  // namespace google

enum class Framing { kFramed, kTooLong, kNotSerialized };

// Writes the frame of `msg` as `msg_id` into `frame`, reusing its storage,
// and its body's length into `body_bytes`. kTooLong when the body would be
// longer than s2s::kMaxSentBodyBytes, kNotSerialized when the serializer
// fails; `frame` is then empty. Logs nothing: the caller decides whether a
// refusal is worth a line.
Framing FrameMessage(uint32_t msg_id, const google::protobuf::Message& msg, std::string* frame,
                     size_t* body_bytes);

// 8193 carrying res = 1: the answer to every report.
const std::string& ReportAcceptedFrame();
// 8195 carrying {"des":"server not found","result":0}\n
const std::string& NotFoundFrame();
// 8195 carrying {"des":"server not ready","result":0}\n
const std::string& NotReadyFrame();
// 8195 carrying the result 1 answer for the record `info` under `name`;
// false, with `frame` empty, when it cannot be framed.
bool BuildFoundFrame(const std::string& name, const ServerInfo& info, std::string* frame);
// The length BuildFoundFrame's frame for `name` and `info` will have when
// their texts need no escaping: room to keep for it before it is built. A
// close guess, not a bound.
size_t FoundFrameBytesExpected(size_t name_bytes, const ServerInfo& info);
