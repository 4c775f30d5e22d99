// regctl's set and get: one request over the service's own protocol
// (regclient::CRegClient), to each endpoint in turn until one answers.
//
// An endpoint that cannot be reached or does not answer within the
// time-out is passed over for the next; one that answers wrongly ends the
// command there, as it would answer the same again. When none answers,
// each endpoint's failure is one line on standard error, in their order.
//
//   set: res=1 (json: {"endpoint":"H:P","res":1})                 exit 0
//   set: another res; get: not found or not ready                 exit 1
//   get: the answer as sent, JSON in either output                exit 0
//   no endpoint answered, or a reply that is not the service's    exit 2
#pragma once

#include "regctl_options.h"

namespace regctl {

// Runs options.command, kSet or kGet; returns the exit status.
int RunPeerCommand(const Options& options);

}  // namespace regctl
