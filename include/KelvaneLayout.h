/*
 * KelvaneLayout.h: compile-time checks of the public records' byte layout,
 * run by the host's own compiler. C99 has no static assertion: a negative
 * array size stands in for it there.
 */
#ifndef KELVANE_LAYOUT_H_5120937
#define KELVANE_LAYOUT_H_5120937

#if defined(__cplusplus)
#  define KELVANE_LAYOUT_ASSERT(c, record, what) static_assert(c, #record " layout: " #what)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#  define KELVANE_LAYOUT_ASSERT(c, record, what) _Static_assert(c, #record " layout: " #what)
#else
#  define KELVANE_LAYOUT_ASSERT(c, record, what) typedef char kelvane_layout_##record##_##what[(c) ? 1 : -1]
#endif

#endif /* KELVANE_LAYOUT_H_5120937 */
