// Ids of the caller's choosing: the filter of a search within a subset, and the table that maps
// the rows of an index to the ids its results report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace corvane {

/// The ids a filtered search may return: either a list of ids (any order, repeats ignored) or,
/// for an index keyed by positions, a mask with one entry per position issued, nonzero where the
/// id is allowed. A filter is a view: the array it is made from must outlive it.
class IdFilter {
public:
    /// Allows the listed ids. A negative id is refused by the search with std::invalid_argument.
    explicit IdFilter(std::span<const std::int64_t> ids) : ids_(ids) {}
    /// Allows id i where mask[i] is nonzero.
    static IdFilter from_mask(std::span<const std::uint8_t> mask) { return IdFilter(mask); }

    bool is_mask() const { return is_mask_; }
    std::span<const std::int64_t> ids() const { return ids_; }
    std::span<const std::uint8_t> mask() const { return mask_; }

private:
    explicit IdFilter(std::span<const std::uint8_t> mask) : mask_(mask), is_mask_(true) {}

    std::span<const std::int64_t> ids_;
    std::span<const std::uint8_t> mask_;
    bool is_mask_ = false;
};

namespace detail {

/// A set of rows of an index, one bit per row.
class RowSet {
public:
    explicit RowSet(std::size_t rows) : bits_((rows + 63) / 64, 0) {}
    /// The rows r where mask[r] is nonzero, for a mask of one byte per row.
    static RowSet from_mask(std::span<const std::uint8_t> mask);

    void insert(std::size_t row) {
        std::uint64_t& word = bits_[row / 64];
        const std::uint64_t bit = std::uint64_t{1} << (row % 64);
        count_ += (word & bit) == 0;
        word |= bit;
    }
    bool contains(std::size_t row) const { return (bits_[row / 64] >> (row % 64)) & 1u; }
    /// Rows in the set.
    std::size_t count() const { return count_; }
    /// Calls fn(row) for every row in the set, ascending.
    template <class Fn>
    void for_each(Fn&& fn) const {
        for (std::size_t w = 0; w < bits_.size(); ++w)
            for (std::uint64_t word = bits_[w]; word != 0; word &= word - 1)
                fn(w * 64 + static_cast<std::size_t>(__builtin_ctzll(word)));
    }

private:
    std::vector<std::uint64_t> bits_;
    std::size_t count_ = 0;
};

/// The ids of an index's rows (0 .. rows - 1, in storage order) and the row of each id.
///
/// An index starts keyed by positions: the id of a vector is the number of vectors added before
/// it, and as long as nothing is removed the id of row r is r, which costs no memory. The first
/// add_with_ids makes it keyed by the caller's ids instead; the first removal from an index keyed
/// by positions keeps each remaining vector's id. From either on, the table holds every row's id
/// (8 bytes a row) and an open-addressing hash table from id to row (8 bytes a slot, at most half
/// the slots used).
class IdTable {
public:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    /// Whether the ids are the caller's (add_with_ids) rather than positions.
    bool caller_keyed() const { return caller_keyed_; }
    /// Whether every id is its row: keyed by positions with nothing removed.
    bool identity() const { return !materialised_; }
    /// The id of row r.
    std::uint64_t id(std::size_t row) const { return materialised_ ? ids_[row] : row; }
    /// Ids issued by position: the id the next add() gives (0 once keyed by the caller's ids).
    std::uint64_t next_position() const { return next_position_; }
    /// The row holding id among `rows` rows, or npos.
    std::size_t find(std::int64_t id, std::size_t rows) const;
    /// find(), throwing std::invalid_argument when the id is not held.
    std::size_t at(std::int64_t id, std::size_t rows) const;

    /// Throws std::logic_error when the index is keyed by the caller's ids.
    void check_positions_add() const;
    /// Throws std::logic_error when the index holds vectors keyed by positions (rows > 0 or ids
    /// issued), std::invalid_argument for a negative id, one repeated in ids or one already held.
    void check_new_ids(std::span<const std::int64_t> ids, std::size_t rows) const;
    /// Makes room for n more rows (ids and hash table) so that the append that follows cannot
    /// fail: append_ids when caller_ids, else append_positions.
    void reserve(std::size_t rows, std::size_t n, bool caller_ids);
    /// Appends n rows keyed by the next positions; room must be reserved.
    void append_positions(std::size_t rows, std::size_t n);
    /// Appends one row per id, checked by check_new_ids; room must be reserved.
    void append_ids(std::size_t rows, std::span<const std::int64_t> ids);

    /// The rows among `rows` that hold the given ids, ascending and unique; ids not held are
    /// skipped. Throws std::invalid_argument for a negative id.
    std::vector<std::size_t> rows_of(std::span<const std::int64_t> ids, std::size_t rows) const;
    /// Keeps the ids of the current rows: called before a removal, this is the one step of it
    /// that allocates.
    void materialise(std::size_t rows);
    /// Removes the given rows (ascending, unique; materialise() first), later rows moving down.
    void erase_rows(std::span<const std::size_t> erased, std::size_t rows);

    /// The rows among `rows` that filter allows. Throws std::invalid_argument for a negative
    /// id, a mask on an index keyed by the caller's ids, or a mask of another length than
    /// next_position().
    RowSet resolve(const IdFilter& filter, std::size_t rows) const;

    /// Restores a saved table: whether the caller chose the ids, whether the table is held (else
    /// the identity, with next_position == rows and no ids), the positions issued and the ids of
    /// the `rows` rows. Throws std::invalid_argument when they disagree (a repeated id, an id
    /// of 2^63 or more, a position id not below next_position).
    void restore(std::vector<std::uint64_t> ids, std::size_t rows, std::uint64_t next_position,
                 bool caller_keyed, bool materialised);
    /// The ids of every row when materialised, else empty (for saving).
    const std::vector<std::uint64_t>& materialised_ids() const { return ids_; }

private:
    static constexpr std::uint64_t kEmpty = static_cast<std::uint64_t>(-1);

    void insert_slot(std::size_t row);
    void rebuild(std::size_t rows);
    static std::size_t slots_for(std::size_t rows);

    bool caller_keyed_ = false;
    bool materialised_ = false;
    std::uint64_t next_position_ = 0;
    std::vector<std::uint64_t> ids_;    ///< id of each row, when materialised
    std::vector<std::uint64_t> slots_;  ///< hash table of rows by id; kEmpty where free
};

}  // namespace detail
}  // namespace corvane
