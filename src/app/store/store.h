// What every repository of the store shares: the caller's deadline and the error values.
//
// Repositories return failures as values:
//   kInvalidInput     a repository without a collection handle (or a refused argument)
//   kNoDocuments      a single-document lookup that found nothing, exactly the driver's
//                     "mongo: no documents in result"; test it with Is(kNoDocuments)
//   business errors   an update or delete that matched nothing; their text reaches the client
//   anything else     the database's own error, unchanged
#pragma once

#include <functional>

#include "lib/platform/base/deadline.h"
#include "lib/platform/base/result.h"
#include "lib/platform/record/date_time.h"

namespace store {

// The caller's deadline, taken first by every operation. Without one the pool's operation
// time-out (30 s) bounds the call.
using Ctx = platform::Deadline;

// Where a repository that stamps records with the time takes it from; tests give a fixed one.
using Clock = std::function<platform::record::DateTime()>;
inline Clock SystemClock() {
  return [] { return platform::record::DateTime::Now(); };
}

// A plain error, not a business one: clients see only the generic internal-error text.
inline const platform::Error kErrInvalidInput("invalid input", platform::ErrorKind::kInvalidInput);

// One shared value per message, returned by every operation that reports that case.
inline const platform::Error kErrSubscriberNotFound =
    platform::Error::Business("subscriber with ID can't find");
inline const platform::Error kErrDeviceNotFound =
    platform::Error::Business("device with ID can't find");
inline const platform::Error kErrProviderNotFound =
    platform::Error::Business("provider with ID can't find");
inline const platform::Error kErrServiceNotFound =
    platform::Error::Business("service with ID can't find");
inline const platform::Error kErrSubscriptionNotFound =
    platform::Error::Business("subscription with ID can't find");
inline const platform::Error kErrEmailAlreadySignedUp =
    platform::Error::Business("email already signed up");

}  // namespace store
