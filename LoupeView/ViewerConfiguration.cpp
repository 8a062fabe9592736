/*
 * Resets a configuration by overwriting the whole struct first, so nothing the caller held
 * survives and every flag not set afterwards is 0.
 */
#include "LoupeView/ViewerConfiguration.h"

namespace kel::view {

void ResetData(ViewerConfiguration* config) {
  *config = ViewerConfiguration{};
  config->leading = 1;
  config->display.description = 1;
  config->display.functionName = 1;
  config->display.time = 1;
  config->display.parameter[0] = 1;
  config->display.parameter[1] = 1;
  config->log.description = 1;
  config->log.parameter[0] = 1;
  config->log.parameter[1] = 1;
  config->enableLogging = 1;
  config->logFormat = kLogFormatCsv;
}

}  // namespace kel::view
