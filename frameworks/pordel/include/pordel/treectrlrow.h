// CTreeCtrlRow: a control row whose data table lives in a radix tree keyed
// by one address or a pair of addresses, answered under
// object.row.length.address[.length.address].
#ifndef PORDEL_TREECTRLROW_H
#define PORDEL_TREECTRLROW_H

#include <pordel/ctrlrow.h>
#include <pordel/radixtree.h>

enum TREEROW_ADDRFMT_T { TREEROW_ADDR = 0, TREEROW_ADDRPAIR = 1 };

class CTreeCtrlRow : public CCtrlRow {
public:
    // addrLength: octets of one address (1 to 16)
    CTreeCtrlRow(int index, CTRLROW_STATUSTYPE_T kind, TREEROW_ADDRFMT_T format, int addrLength);
    ~CTreeCtrlRow() override;

    int GetData(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const override;
    int GetNextData(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx) const override;
    int GetTableSize() const override;
    // activation keeps the dropped-frame counter
    void OnActivate() override;
    void OnDeactivate() override;

    // One data-table value of a tree entry. The default hands the entry to
    // GetDataVar as its entry argument.
    virtual int GetTreeDataVar(KX_VARBIND_T* vb, const KX_QUERY_CONTEXT_T* ctx, CRadixTreeData* data) const;

    // The module gives the tree its factory (GetTree()->Init(...)).
    CRadixTree* GetTree() const { return &m_tree; }
    TREEROW_ADDRFMT_T GetAddrFormat() const { return m_format; }
    int GetAddrLength() const { return m_addrLength; }
    int GetKeyLength() const { return m_format == TREEROW_ADDRPAIR ? 2 * m_addrLength : m_addrLength; }

    // Turns the instance after the row index into the tree key.
    // Exact form (GET): true when the instance holds a complete key.
    // GETNEXT form: the smallest key the walk may start from; *inclusive
    // tells whether that key itself may be answered (the instance named
    // less than a full key); sub-identifiers above 255 carry past the byte.
    static bool ProcessOid(const uint32_t* ids, int count, unsigned char* key, int addrLength,
                           TREEROW_ADDRFMT_T format, bool exact, bool* inclusive = nullptr);

private:
    mutable CRadixTree m_tree;
    TREEROW_ADDRFMT_T m_format;
    int m_addrLength;
};

#endif
