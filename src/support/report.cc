/*
 * Out-of-line destructor and one shared do-nothing reporter for all callers.
 */
#include "support/report.h"

namespace pw {

RunReporter::~RunReporter() = default;

RunReporter* SilentReporterInstance() {
  static SilentReporter silent;
  return &silent;
}

}  // namespace pw
