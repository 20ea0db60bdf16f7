// Shared dispatch rules of the entry points, so that every entry point with
// a selector or an element size follows them the same way.
#ifndef TAVRIX_FRAME_DISPATCH_H
#define TAVRIX_FRAME_DISPATCH_H

#include <cstdint>
#include <utility>

namespace tavrix::frame {

namespace detail {
template <typename Result, typename Call, typename... Rest>
Result callNth(uint32_t index, Call &&call, Rest &&...rest) {
    if (index == 0) return std::forward<Call>(call)();
    if constexpr (sizeof...(Rest) == 0) {
        return Result(0);
    } else {
        return callNth<Result>(index - 1, std::forward<Rest>(rest)...);
    }
}
} // namespace detail

// Calls the selector-th of `calls` and returns its result. The selector is
// compared as an unsigned number, so a negative one is out of the table
// like any other value past its end: nothing is called and 0 is returned.
template <typename Result, typename... Calls>
Result dispatchBySelector(int32_t selector, Calls &&...calls) {
    return detail::callNth<Result>(static_cast<uint32_t>(selector), std::forward<Calls>(calls)...);
}

// Element-size dispatch: 4 is tried first, then 2; any other size calls
// nothing and returns 0.
template <typename Result, typename Call4, typename Call2>
Result dispatchByElementSize(int32_t elementSize, Call4 &&call4, Call2 &&call2) {
    if (elementSize == 4) return std::forward<Call4>(call4)();
    if (elementSize == 2) return std::forward<Call2>(call2)();
    return Result(0);
}

} // namespace tavrix::frame

#endif
