/*
 * Stores the progress position, clamped: -3 is kept as 0.
 */
#include "upgrade/headless_view.h"

void HeadlessUpgradeView::SetProgress(int position) {
  if (position < 0) position = 0;
  if (position > ProgressMaximum) position = ProgressMaximum;
  progress_ = position;
}
