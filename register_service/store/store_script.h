// The one script every batch of changes runs in Redis (EVALSHA), so that a
// batch's writes and its message on the channel are one atomic step: the
// channel's order is the order of the writes, on every instance.
//
// KEYS: the record keys of the batch's changes, in order.
// ARGV[1] the channel, ARGV[2] the message's head (version, instance,
// time sent: record_codec.h), ARGV[3] the records' time to live in ms (0:
// none), ARGV[4] the length of the key prefix; then for each key a kind
// and an argument:
//   P value  store the record; published whole
//   R time   renew a record of version 1 (its report time and its time to
//            live); one Redis does not hold is returned as missing
//   X time   delete the record unless its report time is later than
//            `time` (an instance renewed it since this one last heard);
//            gone or not a text, it is deleted too. Kept, it is returned
//            with its value. Times are 16 hex digits, so the texts
//            compare as the numbers do.
//   D -      delete the record
// A key of another type is read only through TYPE, so that junk under the
// prefix cannot fail a batch halfway (a script's writes are not undone).
// Publishes one message for the batch (none when nothing was done) and
// returns { missing names, kept name/value pairs... }.
#pragma once

namespace store_script {

constexpr const char kBatchScript[] = R"lua(
local out = {ARGV[2]}
local missing = {}
local kept = {}
local ttl = tonumber(ARGV[3])
local skip = tonumber(ARGV[4])
local function text(s) return string.format('%08x', #s) .. s end
for i = 1, #KEYS do
  local key = KEYS[i]
  local kind = ARGV[3 + 2 * i]
  local arg = ARGV[4 + 2 * i]
  local name = string.sub(key, skip + 1)
  if kind == 'P' then
    if ttl > 0 then redis.call('SET', key, arg, 'PX', ttl) else redis.call('SET', key, arg) end
    out[#out + 1] = 'P' .. text(name) .. text(arg)
  elseif kind == 'R' then
    local t = redis.call('TYPE', key).ok
    if t == 'string' and redis.call('GETRANGE', key, 0, 1) == 'r1' and
        redis.call('STRLEN', key) >= 18 then
      redis.call('SETRANGE', key, 2, arg)
      if ttl > 0 then redis.call('PEXPIRE', key, ttl) end
      out[#out + 1] = 'R' .. text(name) .. arg
    else
      missing[#missing + 1] = name
    end
  elseif kind == 'X' then
    local t = redis.call('TYPE', key).ok
    if t ~= 'string' or redis.call('GETRANGE', key, 2, 17) <= arg then
      redis.call('DEL', key)
      out[#out + 1] = 'X' .. text(name)
    else
      kept[#kept + 1] = name
      kept[#kept + 1] = redis.call('GET', key)
    end
  elseif kind == 'D' then
    redis.call('DEL', key)
    out[#out + 1] = 'D' .. text(name)
  end
end
if #out > 1 then redis.call('PUBLISH', ARGV[1], table.concat(out)) end
return {missing, kept}
)lua";

}  // namespace store_script
