#pragma once

// The UI kit: the few pieces every window of the program shares, so that
// they behave alike everywhere. It includes no other ui folder (the order of
// the folders: kit → indicators → panels → the windows → menubar).
//
//   settings_ui::FormSection, SwitchButton, Badge, ... (widgets.h)
//       The text styles, shades, grouped-form sections, switches, badges
//       and symbol icons (symbol_icons.h) the pages are drawn with.
//
//   kit::Confirmation / kit::makeConfirmation  (confirmation.h)
//       A question before an action. Escape answers Cancel, and so does
//       Return before a destructive action: Return never deletes.
//   kit::popoverPosition / kit::showPopover    (popover.h)
//       Where a popover opens below its anchor: inside the anchor's window
//       where it fits, always inside the screen (above the anchor when the
//       screen ends below it), narrowed to the screen when wider, and
//       placed again when it grows while shown.
//   kit::breakAnywhere / kit::makeWrappingLabel (wrapping_label.h)
//       Text whose long unbreakable words (addresses, paths, lines of a
//       file) may break anywhere, so a label never grows past its window.
//   kit::DisclosureButton                        (disclosure_button.h)
//       A heading or small toggle that opens and closes what follows it: a
//       chevron that turns, Tab, Space and Return, an accessible expanded
//       state.
//   kit::DownloadProgressRow                     (download_progress_row.h)
//       A download's bar with its percent beside it (a picker's row, a
//       card, a sheet), or with a caption and the percent under it and a
//       Cancel at its end where asked (the download window, the tray panel).
//   kit::BusyIndicator                           (busy_indicator.h)
//       An indeterminate circular indicator that really turns.
//   kit::paintFocusRing                          (focus_ring.h)
//       The mark of the keyboard's place on controls that draw themselves.
//   kit::accent, success, warning, danger        (palette.h)
//       The colours of meaning, from the widget's palette, so that a dark
//       theme shows its own shades; kit::darkPalette for the panels that are
//       always dark.
//   kit::fitWindowToScreen                       (window_fit.h)
//       A resizable window at its preferred size where the screen holds it,
//       shrunk to the screen where it does not.

#include "ui/kit/busy_indicator.h"
#include "ui/kit/confirmation.h"
#include "ui/kit/disclosure_button.h"
#include "ui/kit/download_progress_row.h"
#include "ui/kit/focus_ring.h"
#include "ui/kit/palette.h"
#include "ui/kit/popover.h"
#include "ui/kit/window_fit.h"
#include "ui/kit/wrapping_label.h"
