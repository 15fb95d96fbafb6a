// CRadixTree: data objects stored under byte-string keys of a fixed length
// per use (addresses and address pairs of captured traffic). Each level of
// the tree consumes one key byte and keeps its children sorted, so the
// tree's order is the byte order of the keys: exact lookup, ordered
// first/next search for GETNEXT, ordered walks and pruning.
//
// A tree has no lock; its owner serialises access. The position of the last
// ordered search is kept in the tree, so one ordered search runs at a time.
#ifndef PORDEL_RADIXTREE_H
#define PORDEL_RADIXTREE_H

#include <functional>

// Base of the stored objects; the tree owns them and deletes them with
// their node.
class CRadixTreeData {
public:
    virtual ~CRadixTreeData();
};

class CRadixTreeNode {
public:
    explicit CRadixTreeNode(unsigned char key);
    ~CRadixTreeNode();
    CRadixTreeNode(const CRadixTreeNode&) = delete;
    CRadixTreeNode& operator=(const CRadixTreeNode&) = delete;

    // the child with that byte, or null
    CRadixTreeNode* SelectChild(unsigned char byte) const;
    // index of the first child whose byte is at least (inclusive) or above
    // the given one; -1 when there is none
    int SelectNextChild(unsigned char byte, bool inclusive) const;
    // a new empty child at its sorted place; the byte must not be there yet
    CRadixTreeNode* AddChild(unsigned char byte);
    // takes the child at index out of the array (the caller deletes it)
    CRadixTreeNode* DetachChild(int index);

    unsigned char m_key;
    CRadixTreeNode** m_children = nullptr;  // exactly m_count entries, sorted by key
    int m_count = 0;
    CRadixTreeData* m_data = nullptr;
};

class CRadixTree {
public:
    // Makes the data object of a new key.
    using Factory = std::function<CRadixTreeData*(const unsigned char* key, int length)>;
    // Called on the data objects by DoWalk and Prune: (key, key length, argument).
    using WalkFn = bool (CRadixTreeData::*)(const unsigned char* key, int length, void* arg);
    using Visitor = std::function<bool(CRadixTreeData* data, const unsigned char* key, int length)>;

    // Ordered searches keep one position per key byte; longer keys are
    // refused everywhere so every stored key can be searched in order.
    static constexpr int MAX_KEY = 33;

    CRadixTree();
    explicit CRadixTree(Factory factory);
    ~CRadixTree();
    CRadixTree(const CRadixTree&) = delete;
    CRadixTree& operator=(const CRadixTree&) = delete;

    bool Init(Factory factory);
    static CRadixTree* NewArray(int count, const Factory& factory);
    static void DeleteArray(CRadixTree* array);

    // The key's data object, made through the factory when the key is new.
    // Null for a length outside 1..MAX_KEY, without factory, or when the
    // factory makes nothing.
    CRadixTreeData* CreateEntry(const unsigned char* key, int length);
    CRadixTreeData* FindEntry(const unsigned char* key, int length) const;
    // The entry with the smallest key at or above (inclusive) or above the
    // key in buffer; the key found is written into buffer.
    CRadixTreeData* FindFirst(unsigned char* buffer, int length, bool inclusive) const;
    // The entry after the one the last ordered search found (buffer holds
    // its key); its key is written into buffer.
    CRadixTreeData* FindNext(unsigned char* buffer, int length) const;

    // Visits the entries in key order; a false answer stops the walk and
    // DoWalk answers false.
    bool DoWalk(WalkFn fn, void* arg);
    bool DoWalk(const Visitor& visit);
    // Deletes every entry whose function answers false, with the nodes left
    // empty. Answers whether any entry is left.
    bool Prune(WalkFn fn, void* arg);
    bool Prune(const Visitor& keep);
    // Removes the entry of that key (with everything below its node) and
    // the ancestors left empty. False when the tree is left empty or the
    // length is 0 or less.
    bool Prune(const unsigned char* key, int length);

    void Reset();
    int GetCount() const { return m_dataCount; }

private:
    bool Walk(CRadixTreeNode* node, unsigned char* key, int depth, const Visitor& visit);
    // true when the node is to be removed
    bool PruneNode(CRadixTreeNode* node, unsigned char* key, int depth, const Visitor& keep);
    void DeleteNode(CRadixTreeNode* node);
    // from the current position: the next node at depth length that has data
    CRadixTreeData* Advance(unsigned char* buffer, int length, int level) const;
    // takes the first child at every level from level down to length
    CRadixTreeData* DescendFirst(unsigned char* buffer, int length, int level) const;
    void Invalidate() const { m_posLength = 0; }

    Factory m_factory;
    CRadixTreeNode* m_root;
    int m_dataCount = 0;

    // Position of the last ordered search: at each level the node and the
    // index of the child taken.
    mutable CRadixTreeNode* m_posNode[MAX_KEY];
    mutable int m_posIndex[MAX_KEY];
    mutable int m_posLength = 0;  // 0: no valid position
};

#endif
