// cfdi/element_map.h
//
// The tree form of one XML element: its attributes in document order and its
// children grouped by local name. A name that occurs once holds one map; a
// name that occurs two or more times holds the list, in document order.
// Every consumer must accept both shapes.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cfdi/read_error.h"

namespace dovrel {

struct ElementMap;

//! The entry of one child name: a single map, or a list of two or more.
//!
//! The special members are declared here and defaulted below ElementMap:
//! clang 14 with libstdc++ 12 instantiates the vector's destructor at the
//! implicit declaration, while ElementMap is still incomplete, and refuses it.
struct ElementChild {
    std::vector<ElementMap> items;  //!< one element when not repeated
    bool repeated = false;          //!< the name occurred two or more times

    ElementChild();
    ElementChild(std::vector<ElementMap> items, bool repeated);
    ElementChild(const ElementChild&);
    ElementChild(ElementChild&&) noexcept;
    ElementChild& operator=(const ElementChild&);
    ElementChild& operator=(ElementChild&&) noexcept;
    ~ElementChild();
};

struct ElementMap {
    //! Attribute name ("Rfc", or "{uri}local" for a namespaced one) to text as read.
    std::vector<std::pair<std::string, std::string>> attributes;
    //! Child local name to its entry, in order of first appearance.
    std::vector<std::pair<std::string, ElementChild>> children;

    //! The attribute's text, or nullptr when absent.
    const std::string* attr(std::string_view name) const {
        for (const auto& a : attributes)
            if (a.first == name) return &a.second;
        return nullptr;
    }
    //! The child entry of a local name, or nullptr when absent.
    const ElementChild* entry(std::string_view name) const {
        for (const auto& c : children)
            if (c.first == name) return &c.second;
        return nullptr;
    }
    bool has_child(std::string_view name) const { return entry(name) != nullptr; }

    //! The child map when the name occurs once; nullptr when absent. Walking
    //! a path through a repeated element is a reading failure of the file.
    const ElementMap* child(std::string_view name) const {
        const ElementChild* e = entry(name);
        if (!e) return nullptr;
        if (e->repeated)
            DOVREL_READ_ERROR("el elemento '" + std::string(name) +
                              "' aparece más de una vez donde se espera uno");
        return &e->items.front();
    }
    //! Each occurrence of a child name: the list, or a list of one; empty when absent.
    std::vector<const ElementMap*> occurrences(std::string_view name) const {
        std::vector<const ElementMap*> out;
        if (const ElementChild* e = entry(name))
            for (const auto& m : e->items) out.push_back(&m);
        return out;
    }
    //! Each occurrence of a child name, without building a list: the
    //! entry's maps, or an empty span when absent.
    std::span<const ElementMap> each(std::string_view name) const {
        if (const ElementChild* e = entry(name)) return e->items;
        return {};
    }
    //! Follows a path of single children ("Complemento/TimbreFiscalDigital").
    const ElementMap* path(std::string_view slash_path) const {
        const ElementMap* cur = this;
        while (cur && !slash_path.empty()) {
            auto pos = slash_path.find('/');
            cur = cur->child(slash_path.substr(0, pos));
            slash_path = pos == std::string_view::npos ? std::string_view{}
                                                       : slash_path.substr(pos + 1);
        }
        return cur;
    }
    //! Attribute at the end of a path of single children, or nullptr.
    const std::string* path_attr(std::string_view slash_path, std::string_view name) const {
        const ElementMap* m = path(slash_path);
        return m ? m->attr(name) : nullptr;
    }
};

inline ElementChild::ElementChild() = default;
inline ElementChild::ElementChild(std::vector<ElementMap> items, bool repeated)
    : items(std::move(items)), repeated(repeated) {}
inline ElementChild::ElementChild(const ElementChild&) = default;
inline ElementChild::ElementChild(ElementChild&&) noexcept = default;
inline ElementChild& ElementChild::operator=(const ElementChild&) = default;
inline ElementChild& ElementChild::operator=(ElementChild&&) noexcept = default;
inline ElementChild::~ElementChild() = default;

}  // namespace dovrel
