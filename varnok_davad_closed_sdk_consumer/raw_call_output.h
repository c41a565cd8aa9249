// The module's reading of a raw call's completion payload: the library's 200-byte
// CallRawObservedOutputView turned into an owned output whose body views the response in place,
// keeping the library's output owner until the last copy of the body goes.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "varnok_davad_closed_sdk_consumer/consumer_error.h"
#include "varnok_framework/bytes.h"

namespace varnok_davad_closed_sdk_consumer {

using varnok_davad_contract::closed_runtime::CallRawObservedOutput;

// Every failure is PayloadDecode; once the view's owner is known it is released exactly once,
// by the body or by the failure.
std::expected<CallRawObservedOutput, ClosedSdkConsumerError> decode_call_raw_observed_output_view(
    const varnok_framework::Bytes& payload);

}  // namespace varnok_davad_closed_sdk_consumer
