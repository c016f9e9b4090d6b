// Private to liboster: one-time start-up of GMime for the pieces built on
// it (coders, content types, dates). Never include from outside oster/.
#ifndef VORN_OSTER_GMIME_SUPPORT_H
#define VORN_OSTER_GMIME_SUPPORT_H

namespace vorn {

// Initialises GMime once per process; thread-safe, cheap after the first call.
void oster_gmime_init();

}  // namespace vorn

#endif  // VORN_OSTER_GMIME_SUPPORT_H
