// The library's transfer engine as the dispatcher drives it: the transfer engine client over one
// P2P module (and its cluster manager), one handler per transfer-engine call. Engine errors leave
// as TransferEngine with the error's display text.
#pragma once

#include <memory>

#include "communication_core/transfer_engine/engine_core.h"
#include "varnok_davad_closed_sdk/runtime_objects.h"
#include "varnok_davad_closed_sdk/transfer_engine_runtime.h"

namespace varnok_davad_closed_sdk {

class CoreClientTransferEngine final : public CoreTransferEngine {
 public:
  // Checks the request's device names and activation mode; their error is the request's.
  static CallResult<std::shared_ptr<CoreClientTransferEngine>> create(std::shared_ptr<varnok_framework::Runtime> runtime,
                                                                      std::shared_ptr<CoreNodeP2pModule> module,
                                                                      cr::ClientTransferEngineNewArg arg);

  Task<CallResult<cr::ClosedRuntimeTransferEngineResponse>> call(cr::ClosedRuntimeTransferEngineCall call,
                                                                 TransferEngineCallContext context) override;
  // Stops the engine and joins its tasks; bounded.
  Task<void> close() override;

  CoreClientTransferEngine(std::shared_ptr<TransferEngineSystemRuntimeContext> system,
                           std::shared_ptr<te::ClientTransferEngineCore> core)
      : system_(std::move(system)), core_(std::move(core)) {}

 private:
  using Result = CallResult<cr::ClosedRuntimeTransferEngineResponse>;
  using Context = TransferEngineCallContext;

  // One handler per call.
  Task<Result> handle(cr::tec::Init2ForInitDag call, const Context& context);
  Task<Result> handle(cr::tec::EnsureStartedIfNeeded call, const Context& context);
  Task<Result> handle(cr::tec::RuntimeConfig call, const Context& context);
  Task<Result> handle(cr::tec::UpdateRuntimeConfig call, const Context& context);
  Task<Result> handle(cr::tec::UpdateEnabledRdmaDevices call, const Context& context);
  Task<Result> handle(cr::tec::SyncDesiredPeers call, const Context& context);
  Task<Result> handle(cr::tec::RegisterLocalSegment call, const Context& context);
  Task<Result> handle(cr::tec::UnregisterLocalSegment call, const Context& context);
  Task<Result> handle(cr::tec::TransferData call, const Context& context);
  Task<Result> handle(cr::tec::TrySendWireDirect call, const Context& context);
  Task<Result> handle(cr::tec::DrainInboundFastPathMessages call, const Context& context);

  // The runtime context of a call that works with the host's local segment; InvalidHandle while
  // no start step stored a callback.
  CallResult<std::shared_ptr<ClosedSdkTransferEngineRuntimeContext>> segment_context(const Context& context) const;

  std::shared_ptr<TransferEngineSystemRuntimeContext> system_;
  std::shared_ptr<te::ClientTransferEngineCore> core_;
};

}  // namespace varnok_davad_closed_sdk
