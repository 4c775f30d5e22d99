// Whole reply frames (frame_header.h), built once and sent as they are.
//
// A lookup's answer depends only on the record it finds (the name asked for
// is the record's key), and a report's answer on nothing at all, so these
// frames are built ahead of the request and reused byte for byte. They are
// exactly what SendMsgToServer would put on the wire for the same message:
// both come from the same serializer behind the same header.
//
// Free functions; the constant frames are built on first use and then only
// read. Loop thread (like everything that sends).
#pragma once

#include <cstdint>
#include <string>

#include "server_info.h"

namespace google {
namespace protobuf {
class Message;
}
}  // namespace google

// Writes the frame of `msg` as `msg_id` into `frame`, reusing its storage.
// False, with `frame` empty, when the encoding is longer than
// kSendBufferBytes or cannot be serialized: such a reply is left to
// SendMsgToServer, which refuses it with its log line.
bool BuildReplyFrame(uint32_t msg_id, const google::protobuf::Message& msg, std::string* frame);

// 8193 carrying res = 1: the answer to every report.
const std::string& ReportAcceptedFrame();
// 8195 carrying {"des":"server not found","result":0}\n
const std::string& NotFoundFrame();
// 8195 carrying {"des":"server not ready","result":0}\n
const std::string& NotReadyFrame();
// 8195 carrying the result 1 answer for the record `info` under `name`; the
// same result as BuildReplyFrame.
bool BuildFoundFrame(const std::string& name, const ServerInfo& info, std::string* frame);
