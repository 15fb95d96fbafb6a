/*
 * Stores entries under byte-string keys in a tree with one byte per level, the children of a node
 * sorted by that byte. CreateEntry builds the path and lets the factory make the entry; FindFirst
 * and FindNext go through entries of one key length in ascending order. They share a remembered
 * path, m_posNode and m_posIndex, which has to be dropped whenever child arrays change; FindNext
 * then resumes from the key in the buffer. The tree owns its nodes and entries and frees them in
 * DeleteNode.
 */
#include <pordel/radixtree.h>

#include <cstring>

CRadixTreeData::~CRadixTreeData() = default;

// ---- nodes -------------------------------------------------------------------

CRadixTreeNode::CRadixTreeNode(unsigned char key) : m_key(key) {}

// Frees only the pointer array. Child nodes and the entry are left to DeleteNode, which lets a
// node be taken apart without losing its subtree.
CRadixTreeNode::~CRadixTreeNode()
{
    delete[] m_children;
}

// The binary search relies on AddChild keeping the keys in ascending order.
CRadixTreeNode* CRadixTreeNode::SelectChild(unsigned char byte) const
{
    int lo = 0;
    int hi = m_count - 1;
    while (lo <= hi) {
        int mid = (lo + hi) / 2;
        unsigned char k = m_children[mid]->m_key;
        if (k == byte)
            return m_children[mid];
        if (k < byte)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    return nullptr;
}

// Returns a position, not a node, or -1 if there is none. With keys 10, 20 and 30, byte 20 gives 1
// when inclusive and 2 when not, and byte 31 gives -1.
int CRadixTreeNode::SelectNextChild(unsigned char byte, bool inclusive) const
{
    // first child whose key is >= byte (inclusive) or > byte
    int lo = 0;
    int hi = m_count;
    while (lo < hi) {
        int mid = (lo + hi) / 2;
        unsigned char k = m_children[mid]->m_key;
        if (k < byte || (!inclusive && k == byte))
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo < m_count ? lo : -1;
}

// The byte must not be present yet: no check is made, and a second child with the same key would
// be inserted.
CRadixTreeNode* CRadixTreeNode::AddChild(unsigned char byte)
{
    int at = SelectNextChild(byte, true);
    // No key is as large, so the new child goes at the end.
    if (at < 0)
        at = m_count;
    // Arrays are sized exactly: a tree of traffic addresses has many nodes
    // with one or two children.
    auto** grown = new CRadixTreeNode*[m_count + 1];
    for (int i = 0; i < at; ++i)
        grown[i] = m_children[i];
    auto* child = new CRadixTreeNode(byte);
    grown[at] = child;
    for (int i = at; i < m_count; ++i)
        grown[i + 1] = m_children[i];
    delete[] m_children;
    m_children = grown;
    ++m_count;
    return child;
}

// The caller takes over the detached subtree. Later children move down by one, so indices held
// elsewhere no longer fit.
CRadixTreeNode* CRadixTreeNode::DetachChild(int index)
{
    CRadixTreeNode* child = m_children[index];
    if (m_count == 1) {
        delete[] m_children;
        m_children = nullptr;
        m_count = 0;
        return child;
    }
    auto** shrunk = new CRadixTreeNode*[m_count - 1];
    for (int i = 0, j = 0; i < m_count; ++i)
        if (i != index)
            shrunk[j++] = m_children[i];
    delete[] m_children;
    m_children = shrunk;
    --m_count;
    return child;
}

// ---- tree --------------------------------------------------------------------

CRadixTree::CRadixTree() : m_root(new CRadixTreeNode(0)) {}

CRadixTree::CRadixTree(Factory factory) : m_factory(std::move(factory)), m_root(new CRadixTreeNode(0)) {}

CRadixTree::~CRadixTree()
{
    DeleteNode(m_root);
}

bool CRadixTree::Init(Factory factory)
{
    m_factory = std::move(factory);
    return true;
}

// The trees are built without a factory and each then gets its own copy. The array comes from
// new[], so it must go back through DeleteArray.
CRadixTree* CRadixTree::NewArray(int count, const Factory& factory)
{
    if (count <= 0)
        return nullptr;
    auto* trees = new CRadixTree[count];
    for (int i = 0; i < count; ++i)
        trees[i].Init(factory);
    return trees;
}

void CRadixTree::DeleteArray(CRadixTree* array)
{
    delete[] array;
}

// Does not unlink the node from its parent; callers detach it first, or the parent would keep a
// dangling pointer.
void CRadixTree::DeleteNode(CRadixTreeNode* node)
{
    if (!node)
        return;
    for (int i = 0; i < node->m_count; ++i)
        DeleteNode(node->m_children[i]);
    if (node->m_data) {
        delete node->m_data;
        --m_dataCount;
    }
    delete node;
}

CRadixTreeData* CRadixTree::CreateEntry(const unsigned char* key, int length)
{
    if (!key || length <= 0 || length > MAX_KEY || !m_factory)
        return nullptr;
    CRadixTreeNode* node = m_root;
    for (int i = 0; i < length; ++i) {
        CRadixTreeNode* child = node->SelectChild(key[i]);
        if (!child) {
            child = node->AddChild(key[i]);
            // AddChild may shift siblings: a remembered index 1 could now mean a different child.
            Invalidate();
        }
        node = child;
    }
    // An existing entry is returned as it is, so creating the same key twice yields one entry. If
    // the factory returns null, the path stays but is not counted.
    if (!node->m_data) {
        node->m_data = m_factory(key, length);
        if (node->m_data)
            ++m_dataCount;
    }
    return node->m_data;
}

CRadixTreeData* CRadixTree::FindEntry(const unsigned char* key, int length) const
{
    if (!key || length <= 0 || length > MAX_KEY)
        return nullptr;
    const CRadixTreeNode* node = m_root;
    for (int i = 0; i < length && node; ++i)
        node = node->SelectChild(key[i]);
    // A node may be just a step on a longer path: with only {1,2,3} stored, {1,2} finds null.
    return node ? node->m_data : nullptr;
}

// The buffer supplies the start key and receives the key found. With {1,5} and {2,3} stored, {1,9}
// matches 1, finds nothing from 9 up below it, and Advance moves level 0 on to give {2,3}.
CRadixTreeData* CRadixTree::FindFirst(unsigned char* buffer, int length, bool inclusive) const
{
    Invalidate();
    if (!buffer || length <= 0 || length > MAX_KEY)
        return nullptr;
    CRadixTreeNode* node = m_root;
    for (int level = 0; level < length; ++level) {
        m_posNode[level] = node;
        int idx = node->SelectNextChild(buffer[level], true);
        if (idx < 0) {
            // nothing at or above this byte here: the next larger child of
            // a shallower level
            m_posLength = length;
            return Advance(buffer, length, level - 1);
        }
        m_posIndex[level] = idx;
        CRadixTreeNode* child = node->m_children[idx];
        // The path is now above the requested key, so the remaining bytes no longer matter and the
        // smallest continuation is taken.
        if (child->m_key != buffer[level]) {
            buffer[level] = child->m_key;
            m_posLength = length;
            return DescendFirst(buffer, length, level + 1);
        }
        node = child;
    }
    m_posLength = length;
    if (inclusive && node->m_data)
        return node->m_data;
    return Advance(buffer, length, length - 1);
}

CRadixTreeData* CRadixTree::FindNext(unsigned char* buffer, int length) const
{
    if (!buffer || length <= 0 || length > MAX_KEY)
        return nullptr;
    // Without a position of the same length (none yet, or the tree changed
    // since) the buffer's key is the place to go on from.
    if (m_posLength != length)
        return FindFirst(buffer, length, false);
    // The remembered path decides where to go on, not the buffer. Advance writes only the bytes
    // from the level it moves, so the buffer must still hold the last key.
    return Advance(buffer, length, length - 1);
}

CRadixTreeData* CRadixTree::DescendFirst(unsigned char* buffer, int length, int level) const
{
    // positions 0..level-1 are valid; the node to descend from is the child
    // taken at level-1
    CRadixTreeNode* node = m_posNode[level - 1]->m_children[m_posIndex[level - 1]];
    while (level < length && node->m_count > 0) {
        m_posNode[level] = node;
        m_posIndex[level] = 0;
        node = node->m_children[0];
        buffer[level] = node->m_key;
        ++level;
    }
    if (level == length && node->m_data)
        return node->m_data;
    // The branch ended early or holds no entry at this length; level - 1 is the deepest position
    // filled in.
    return Advance(buffer, length, level - 1);
}

// Positions 0 to level must be valid. Climbs to the deepest level with a further sibling, steps to
// it, then follows first children down to the full length.
CRadixTreeData* CRadixTree::Advance(unsigned char* buffer, int length, int level) const
{
    for (;;) {
        int l = level;
        while (l >= 0 && m_posIndex[l] + 1 >= m_posNode[l]->m_count)
            --l;
        if (l < 0) {
            // Nothing is left at any level; the exhausted position is dropped so that FindNext
            // does not go on from it.
            Invalidate();
            return nullptr;
        }
        ++m_posIndex[l];
        CRadixTreeNode* node = m_posNode[l]->m_children[m_posIndex[l]];
        buffer[l] = node->m_key;
        int depth = l + 1;
        while (depth < length && node->m_count > 0) {
            m_posNode[depth] = node;
            m_posIndex[depth] = 0;
            node = node->m_children[0];
            buffer[depth] = node->m_key;
            ++depth;
        }
        if (depth == length && node->m_data)
            return node->m_data;
        // a branch without an entry at full length: go on after it
        level = depth - 1;
    }
}

bool CRadixTree::Walk(CRadixTreeNode* node, unsigned char* key, int depth, const Visitor& visit)
{
    // An entry ends the descent, so the subtree below it is not visited.
    if (node->m_data)
        return visit(node->m_data, key, depth);
    for (int i = 0; i < node->m_count; ++i) {
        CRadixTreeNode* child = node->m_children[i];
        if (depth >= MAX_KEY)
            break;
        key[depth] = child->m_key;
        // A visitor returning false stops the whole walk, not just this branch. It must not add or
        // remove nodes, as the loops above it are still reading the child arrays.
        if (!Walk(child, key, depth + 1, visit))
            return false;
    }
    return true;
}

bool CRadixTree::DoWalk(const Visitor& visit)
{
    if (!m_root)
        return true;
    // One buffer serves all levels, so a visitor has to copy the key if it needs it after
    // returning.
    unsigned char key[MAX_KEY + 1] = {};
    return Walk(m_root, key, 0, visit);
}

bool CRadixTree::DoWalk(WalkFn fn, void* arg)
{
    if (!fn)
        return true;
    return DoWalk([fn, arg](CRadixTreeData* data, const unsigned char* key, int length) {
        return (data->*fn)(key, length, arg);
    });
}

// Returns true if the caller should remove the node, the reverse of keep, which returns true for
// entries that stay.
bool CRadixTree::PruneNode(CRadixTreeNode* node, unsigned char* key, int depth, const Visitor& keep)
{
    if (node->m_data && node != m_root)
        return !keep(node->m_data, key, depth);
    for (int i = 0; i < node->m_count;) {
        CRadixTreeNode* child = node->m_children[i];
        bool remove = true;
        if (depth < MAX_KEY) {
            key[depth] = child->m_key;
            remove = PruneNode(child, key, depth + 1, keep);
        }
        // After a removal the next sibling slides into position i, so i advances only when the
        // child stays.
        if (remove)
            DeleteNode(node->DetachChild(i));
        else
            ++i;
    }
    // A branch that lost all its children and has no entry goes as well. Prune ignores this result
    // for the root, which must remain.
    return node->m_count == 0 && !node->m_data;
}

bool CRadixTree::Prune(const Visitor& keep)
{
    Invalidate();
    unsigned char key[MAX_KEY + 1] = {};
    PruneNode(m_root, key, 0, keep);
    return m_root->m_count > 0;
}

bool CRadixTree::Prune(WalkFn fn, void* arg)
{
    if (!fn)
        return m_root->m_count > 0;
    return Prune([fn, arg](CRadixTreeData* data, const unsigned char* key, int length) {
        return (data->*fn)(key, length, arg);
    });
}

// Removes the key's node with everything below it. With {1,2,3} and {1,5} stored, pruning {1,2,3}
// deletes 3, then the emptied 2, and stops at 1, which still leads to 5. The result tells whether
// the tree still has nodes; a malformed key gives false.
bool CRadixTree::Prune(const unsigned char* key, int length)
{
    if (!key || length <= 0 || length > MAX_KEY)
        return false;
    CRadixTreeNode* path[MAX_KEY + 1];
    int index[MAX_KEY];
    path[0] = m_root;
    for (int i = 0; i < length; ++i) {
        CRadixTreeNode* node = path[i];
        // exact match of the byte
        int idx = node->SelectNextChild(key[i], true);
        // An unknown key changes nothing, so a remembered position stays usable.
        if (idx < 0 || node->m_children[idx]->m_key != key[i])
            return m_root->m_count > 0;
        index[i] = idx;
        path[i + 1] = node->m_children[idx];
    }
    Invalidate();
    DeleteNode(path[length - 1]->DetachChild(index[length - 1]));
    // ancestors left empty go too; the root stays
    for (int i = length - 1; i >= 1; --i) {
        CRadixTreeNode* node = path[i];
        if (node->m_count > 0 || node->m_data)
            break;
        DeleteNode(path[i - 1]->DetachChild(index[i - 1]));
    }
    return m_root->m_count > 0;
}

// The factory is kept, so CreateEntry works again straight away on the new root.
void CRadixTree::Reset()
{
    Invalidate();
    DeleteNode(m_root);
    m_root = new CRadixTreeNode(0);
    m_dataCount = 0;
}
