/*
 * Status predicates of an artifact operation: Succeeded, Failed, Cancelled and TimedOut end it,
 * Queued and Running do not, and failed() counts a timeout as a failure.
 */
#include "tarnel/artifacts/records.hpp"

namespace tarnel {

bool ArtifactOperation::terminal() const noexcept {
  switch (status) {
    case ArtifactOperationStatus::Succeeded:
    case ArtifactOperationStatus::Failed:
    case ArtifactOperationStatus::Cancelled:
    case ArtifactOperationStatus::TimedOut:
      return true;
    case ArtifactOperationStatus::Queued:
    case ArtifactOperationStatus::Running:
      return false;
  }
  // Reached only for a status value outside the named enumerators, which counts as not terminal.
  return false;
}

bool ArtifactOperation::succeeded() const noexcept { return status == ArtifactOperationStatus::Succeeded; }

bool ArtifactOperation::failed() const noexcept {
  return status == ArtifactOperationStatus::Failed || status == ArtifactOperationStatus::TimedOut;
}

}  // namespace tarnel
