/*
 * Exercises the resource tree and the helpers its operations use. The Resource cases build small
 * trees and check child handling and the listing that Get writes into a CallParameter; the
 * Redirector cases check that the four operations are passed on to callbacks. The last cases cover
 * PrepareTreeResult, which supplies the output tree, and FindRequestParameters, which picks the
 * input tree. Failures are mostly checked through MessageOf, which ties an exception type to its
 * exact text.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "remoteitf/Resource.h"

namespace {

using boost::property_tree::ptree;
using remoteitf::CallParameter;
using remoteitf::IResource;
using remoteitf::Resource;
using PTreePtr = IResource::PTreePtr;

// Runs f and returns the message of the exception of type E it throws.
template <typename E, typename F>
std::string MessageOf(F f) {
  try {
    f();
  } catch (const E& e) {
    // The family offers What() and standard exceptions what(). if constexpr drops the branch that
    // would not compile for E.
    if constexpr (std::is_base_of_v<generic::Exception, E>) {
      return e.What();
    } else {
      return e.what();
    }
  }
  // Reached only when f throws nothing. An exception of another type is not caught here and fails
  // the test through googletest.
  ADD_FAILURE() << "expected exception not thrown";
  return {};
}

// Child entries carry an empty key, which is how a property tree represents array elements; the id
// sits one level below.
std::vector<std::string> Ids(const ptree& tree) {
  std::vector<std::string> ids;
  for (const auto& element : tree) {
    EXPECT_EQ(element.first, "");
    ids.push_back(element.second.get<std::string>("id"));
  }
  return ids;
}

TEST(ResourceTest, EmptyIdIsRejected) {
  EXPECT_EQ(MessageOf<std::invalid_argument>([] { Resource::Create(""); }),
            "Cannot create resource without a valid ID");
  EXPECT_EQ(MessageOf<std::invalid_argument>([] {
              remoteitf::Redirector::Create("", nullptr, nullptr, nullptr, nullptr);
            }),
            "Cannot create resource without a valid ID");
}

TEST(ResourceTest, AddChildChecks) {
  auto root = Resource::Create("root");
  auto first = root->CreateChild("x");
  EXPECT_EQ(MessageOf<remoteitf::InvalidArgument>([&] { root->AddChild(nullptr); }), "Pointer to child is NULL.");
  EXPECT_EQ(MessageOf<remoteitf::InvalidArgument>([&] { root->AddChild(root); }),
            "A Resource cannot be added to itself.");
  // The id alone decides: a different object with the same id is refused, just as CreateChild
  // refuses it.
  EXPECT_EQ(MessageOf<remoteitf::AlreadyExists>([&] { root->AddChild(Resource::Create("x")); }),
            "A child with id 'x' already exists.");
  EXPECT_EQ(MessageOf<remoteitf::AlreadyExists>([&] { root->CreateChild("x"); }),
            "A child with id 'x' already exists.");
  // After all the refusals the tree is unchanged, and the first x has not been replaced.
  EXPECT_EQ(root->GetChildByID("x"), first);
  EXPECT_EQ(root->GetChildResources().size(), 1u);
}

TEST(ResourceTest, ChildLookupAndRemoval) {
  auto root = Resource::Create("root");
  auto child = root->CreateChild("a");
  auto grandchild = child->CreateChild("b");
  EXPECT_EQ(root->GetChildByID("a")->GetChildByID("b"), grandchild);
  EXPECT_EQ(grandchild->GetID(), "b");

  try {
    root->GetChildByID("missing");
    FAIL() << "nothing thrown";
  } catch (const remoteitf::NotFound& e) {
    EXPECT_EQ(e.What(), "Child with id 'missing' does not exist.");
    // The recorded place is the method that throws, not the caller.
    EXPECT_NE(e.Where().function.find("GetChildByID"), std::string::npos);
  }

  // Deleting an unknown id is silently accepted, whereas looking one up throws NotFound.
  root->DeleteChild("absent");
  EXPECT_EQ(root->GetChildResources().size(), 1u);
  root->DeleteChild("a");
  EXPECT_TRUE(root->GetChildResources().empty());
  EXPECT_THROW(root->GetChildByID("a"), remoteitf::NotFound);
  // A removed child lives on while someone still holds it.
  EXPECT_EQ(child->GetChildByID("b"), grandchild);

  root->CreateChild("c");
  root->CreateChild("d");
  root->RemoveAllChilds();
  EXPECT_TRUE(root->GetChildResources().empty());
}

TEST(ResourceTest, ChildrenAreListedInByteOrder) {
  auto root = Resource::Create("root");
  // Created out of order on purpose. By byte value B is 0x42, a is 0x61 and b is 0x62, so the
  // listing must be B, a, b; a case-blind order would put a first.
  for (const char* id : {"b", "B", "a"}) {
    root->CreateChild(id);
  }
  std::vector<std::string> ids;
  for (const auto& child : root->GetChildResources()) {
    ids.push_back(child->GetID());
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"B", "a", "b"}));

  // A fresh CallParameter is enough: Get creates the tree and sets the type. any_cast below needs
  // exactly the shared pointer type that was stored.
  CallParameter out;
  root->Get({}, &out);
  ASSERT_EQ(out.type, CallParameter::PROPERTY_TREE);
  EXPECT_EQ(Ids(*boost::any_cast<PTreePtr>(out.data)), (std::vector<std::string>{"B", "a", "b"}));
}

TEST(ResourceTest, GetChildrenWithoutChildrenOrTree) {
  auto leaf = Resource::Create("leaf");
  auto tree = std::make_shared<ptree>();
  // The tree passed in is the one returned, not a copy, and a leaf adds nothing to it.
  EXPECT_EQ(leaf->GetChildren(tree), tree);
  EXPECT_TRUE(tree->empty());
  leaf->CreateChild("x");
  // Without a tree there is nowhere to list the child, so null comes back even though x exists.
  EXPECT_EQ(leaf->GetChildren(nullptr), nullptr);

  CallParameter out;
  Resource::Create("empty")->Get({}, &out);
  ASSERT_EQ(out.type, CallParameter::PROPERTY_TREE);
  EXPECT_TRUE(boost::any_cast<PTreePtr>(out.data)->empty());
}

TEST(ResourceTest, GetAppendsToAnExistingTreeAndRefusesOtherKinds) {
  auto root = Resource::Create("root");
  root->CreateChild("a");
  auto tree = std::make_shared<ptree>();
  tree->put("first", "1");
  CallParameter out{CallParameter::PROPERTY_TREE, tree};
  root->Get({}, &out);
  // The entry named first keeps its place and the child a follows it, which makes two.
  ASSERT_EQ(tree->size(), 2u);
  EXPECT_EQ(tree->front().first, "first");
  EXPECT_EQ(tree->back().second.get<std::string>("id"), "a");

  CallParameter file{CallParameter::FILE_PATH, std::string("/tmp/x")};
  EXPECT_EQ(MessageOf<std::logic_error>([&] { root->Get({}, &file); }), "p_out unsupported data type");
  EXPECT_EQ(MessageOf<std::logic_error>([&] { root->Get({}, nullptr); }), "p_out nullptr");
}

TEST(ResourceTest, DefaultOperationsAreNotImplemented) {
  auto node = Resource::Create("node");
  using Operation = void (Resource::*)(const std::vector<CallParameter>&, CallParameter*);
  // Set, Add and Delete share one signature, so a table of member pointers can run them through
  // the same checks.
  for (Operation op : {&Resource::Set, &Resource::Add, &Resource::Delete}) {
    CallParameter out;
    EXPECT_EQ(MessageOf<remoteitf::NotImplemented>([&] { (node.get()->*op)({}, &out); }),
              "Default base class method should not be called");
    // The null check comes before the refusal, so a null output gives logic_error and not
    // NotImplemented.
    EXPECT_EQ(MessageOf<std::logic_error>([&] { (node.get()->*op)({}, nullptr); }), "p_out nullptr");
  }
}

TEST(RedirectorTest, OperationsReachTheirCallbacks) {
  std::string calls;
  const std::vector<CallParameter> params{{CallParameter::REQUEST_PARAMETERS, std::make_shared<ptree>()}};
  auto callback = [&](const char* name) {
    // name is captured by value because the parameter is gone by the time the callback runs; calls
    // and params outlive node's use of them.
    return [&calls, &params, name](const std::vector<CallParameter>& p, CallParameter* out) {
      // Comparing addresses shows that the caller's vector itself arrives, not a copy.
      EXPECT_EQ(&p, &params);
      out->type = CallParameter::PROPERTY_TREE;
      calls += name;
    };
  };
  auto node = remoteitf::Redirector::Create("r", callback("g"), callback("s"), callback("a"), callback("d"));
  CallParameter out;
  node->Get(params, &out);
  node->Set(params, &out);
  node->Add(params, &out);
  node->Delete(params, &out);
  // One letter per operation in calling order, so a swapped callback or one called twice changes
  // the string.
  EXPECT_EQ(calls, "gsad");

  // Still a tree node.
  node->CreateChild("c");
  EXPECT_EQ(node->GetChildByID("c")->GetID(), "c");
}

TEST(RedirectorTest, MissingAndRefusedOperations) {
  auto node = remoteitf::Redirector::Create("r", nullptr, remoteitf::NotImplementedOperation, nullptr, nullptr);
  CallParameter out;
  // A null callback becomes an empty std::function, and calling that throws bad_function_call.
  // NotImplementedOperation is the way to refuse with an exception of the family.
  EXPECT_THROW(node->Get({}, &out), std::bad_function_call);
  EXPECT_EQ(MessageOf<remoteitf::NotImplemented>([&] { node->Set({}, &out); }),
            "This method should not be called on this object!");
  // Exceptions of callbacks pass unchanged.
  auto failing = remoteitf::Redirector::Create(
      "f", [](const std::vector<CallParameter>&, CallParameter*) { OSTREL_THROW(remoteitf::ExecutionFailed, "boom"); },
      nullptr, nullptr, nullptr);
  EXPECT_EQ(MessageOf<remoteitf::ExecutionFailed>([&] { failing->Get({}, &out); }), "boom");
}

TEST(OperationHelpersTest, PrepareTreeResult) {
  CallParameter none;
  auto tree = remoteitf::PrepareTreeResult(&none);
  ASSERT_TRUE(tree);
  EXPECT_EQ(none.type, CallParameter::PROPERTY_TREE);
  EXPECT_EQ(boost::any_cast<PTreePtr>(none.data), tree);
  // On a parameter that already holds a tree the same tree is returned, so a second call does not
  // discard what was written.
  EXPECT_EQ(remoteitf::PrepareTreeResult(&none), tree);

  EXPECT_EQ(MessageOf<std::invalid_argument>([] { remoteitf::PrepareTreeResult(nullptr); }), "p_out == nullptr");
  CallParameter bad_cases[] = {
      {CallParameter::FILE_PATH, std::string("/x")},
      {1, {}},
      {CallParameter::PROPERTY_TREE, PTreePtr()},         // claims a tree, holds none
      {CallParameter::PROPERTY_TREE, std::string("x")},  // claims a tree, holds text
  };
  // A wrong type, and a right type whose data is null or of another kind, give the same error.
  // None of them is replaced by a new tree.
  for (auto& bad : bad_cases) {
    EXPECT_EQ(MessageOf<std::invalid_argument>([&] { remoteitf::PrepareTreeResult(&bad); }),
              "p_out invalid data type");
  }
}

TEST(OperationHelpersTest, FindRequestParametersTakesTheFirst) {
  auto first = std::make_shared<ptree>();
  auto second = std::make_shared<ptree>();
  std::vector<CallParameter> params{{CallParameter::HTTP_HEADERS, std::make_shared<ptree>()},
                                    {CallParameter::REQUEST_PARAMETERS, first},
                                    {CallParameter::REQUEST_PARAMETERS, second}};
  // Entries of other types are skipped, the first match wins over later ones, and an empty list
  // gives null.
  EXPECT_EQ(remoteitf::FindRequestParameters(params), first);
  EXPECT_EQ(remoteitf::FindRequestParameters({}), nullptr);
}

}  // namespace
