// The next free control index of the programmable table.
#ifndef PROGRAMMABLE_NEXT_INDEX_H
#define PROGRAMMABLE_NEXT_INDEX_H

#include <climits>

namespace programmable {

// Moves index past indexes in use; an increase that reaches 65535 starts
// again at 1.
template <typename Exists> int SkipUsedIndexes(int index, Exists exists)
{
    for (int guard = 0; guard < 65536 && exists(index); ++guard)
        index = index + 1 >= 65535 ? 1 : index + 1;
    return index;
}

// After a manager set the next free index to value: the value plus one
// (taken as it is), then past the indexes in use.
template <typename Exists> int NextIndexAfter(int value, Exists exists)
{
    return SkipUsedIndexes(value == INT_MAX ? 1 : value + 1, exists);
}

}  // namespace programmable

#endif
