/*
 * Turns gRPC statuses into the platform's error texts and ties a gRPC call to a `Context`. The
 * binding sets the call's deadline once, on construction, and registers a callback that cancels
 * the call together with the context.
 */
#include "common/grpc_util.h"

namespace vantor::common {


namespace {

// The names differ from the enum spelling, for example "Canceled" with one l. Codes outside the
// list read as "Unknown".
const char* CodeName(grpc::StatusCode c) {
  switch (c) {
    case grpc::StatusCode::OK:
      return "OK";
    case grpc::StatusCode::CANCELLED:
      return "Canceled";
    case grpc::StatusCode::UNKNOWN:
      return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND:
      return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS:
      return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "FailedPrecondition";
    case grpc::StatusCode::ABORTED:
      return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE:
      return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "Unimplemented";
    case grpc::StatusCode::INTERNAL:
      return "Internal";
    case grpc::StatusCode::UNAVAILABLE:
      return "Unavailable";
    case grpc::StatusCode::DATA_LOSS:
      return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "Unauthenticated";
    default:
      return "Unknown";
  }
}

}  // namespace

std::string GrpcStatusText(const grpc::Status& s) {
  return std::string("rpc error: code = ") + CodeName(s.error_code()) +
         " desc = " + s.error_message();
}

Error GrpcStatusError(const grpc::Status& s) {
  if (s.ok()) return Error();
  return Error(GrpcStatusText(s));
}

GrpcCallBinding::GrpcCallBinding(const Context& ctx, grpc::ClientContext& call,
                         std::optional<std::chrono::nanoseconds> limit) {
  std::optional<Clock::time_point> deadline = ctx.Deadline();
  // The earlier deadline wins: with 10 seconds left in the context and a limit of 3, the call gets
  // 3. A zero or negative limit is ignored.
  if (limit && limit->count() > 0) {
    auto by_limit = Clock::now() + *limit;
    if (!deadline || by_limit < *deadline) deadline = by_limit;
  }
  if (deadline) {
    // The remaining time is carried over to the system clock, because the two clocks need not
    // share an epoch.
    auto left = *deadline - Clock::now();
    call.set_deadline(std::chrono::system_clock::now() +
                      std::chrono::duration_cast<std::chrono::system_clock::duration>(left));
  }
  // The callback refers to `call`, so it must not run after `call` is gone.
  reg_ = ctx.OnCancel([&call] { call.TryCancel(); });
}


}  // namespace vantor::common
